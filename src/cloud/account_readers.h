// Readers of the account server's replies: the common part finds the document's root and its
// status pair; each reader takes the payload of its action. Every failure is thrown as a
// Common::Error; a failure of Parse is 0x12700AC with the specific error as its reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/account_status.h"
#include "core/error.h"
#include "core/trace_location.h"
#include "core/types.h"
#include "formats/date_time.h"

class xml_node;

namespace Backup::Online {

class ResponseDeserializer {
public:
    virtual ~ResponseDeserializer() = default;
    // Reads the reply body; throws Common::Error.
    virtual void Parse(const std::string& body) = 0;
    // The error of the stored status (empty on success), made at `location`.
    virtual Common::Error CheckStatus(const Common::TraceLocation& location) = 0;
    // Reads one payload element.
    virtual void ParseTag(const xml_node& tag) = 0;
};

class ResponseDeserializerBase : public ResponseDeserializer, public Common::NonCopyable {
public:
    Common::Error CheckStatus(const Common::TraceLocation& location) override;

    // The stored status pair (empty until Parse).
    const ResponseStatus& GetStatus() const { return m_status; }

    // The root of the document in `body`, every "<!DOCTYPE RequestRPC>" removed first.
    static std::unique_ptr<xml_node> GetRootTag(const std::string& body);
    // The first child of that exact name; throws 0x12700D0 when there is none.
    static const xml_node& GetChild(const xml_node& node, const std::string& name);
    // The status pair of a reply root; both values must be present and non-empty.
    static ResponseStatus GetStatusForRoot(const xml_node& root);
    // An element's value: its first text piece as UTF-8.
    static std::string GetElementValue(const xml_node& node);

protected:
    explicit ResponseDeserializerBase(std::string tagName = std::string());

    // Reads root and status, stores the status, and calls `payload` with the root when the
    // reader's rule asks for the payload; wraps every Common::Error in 0x12700AC made at
    // `location`.
    template <class Payload>
    void ParseWith(const std::string& body, const Common::TraceLocation& location, Payload payload);
    // The payload rule of single-value readers: ParseWith, and ParseTag of the root's Data when
    // the status is a success.
    void ParseDataWhenOk(const std::string& body, const Common::TraceLocation& location);
    // The base rule of list readers: ParseWith, and when the status is a success ParseTag for each
    // child element of Data/TagName.
    void ParseListWhenOk(const std::string& body, const Common::TraceLocation& location);

    ResponseStatus m_status;
    std::string m_tagName;
};

// Status only.
class EmptyDeserializer : public ResponseDeserializerBase {
public:
    EmptyDeserializer();
    void Parse(const std::string& body) override;
    void ParseTag(const xml_node& tag) override;
};

// The redirect of an account: the registration server's host and port and the cipher text.
class GetRedirectVer2Deserializer : public ResponseDeserializerBase {
public:
    GetRedirectVer2Deserializer();
    void Parse(const std::string& body) override;
    void ParseTag(const xml_node& tag) override;

    // Copies the result out; `backupsNotAllowed` is true when BackupsAllowed was 0.
    void GetResult(std::string& host, uint32_t& port, std::string& cipher, uint64_t& accountId,
                   uint64_t& brandId, bool& backupsNotAllowed) const;

private:
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_cipher;
    uint64_t m_accountId = 0;
    uint64_t m_brandId = 0;
    uint64_t m_backupsAllowed = 0;
};

// The Reason of an error answer (status exactly "BadRequest").
class BadRequestDeserializer : public ResponseDeserializerBase {
public:
    BadRequestDeserializer();
    void Parse(const std::string& body) override;
    void ParseTag(const xml_node& tag) override;
    std::string GetReasonText() const { return m_value; }

private:
    std::string m_value;
};

// One text: the value of Data's child named at construction (may be empty).
class SimpleStringDeserializer : public ResponseDeserializerBase {
public:
    explicit SimpleStringDeserializer(std::string tagName);
    void Parse(const std::string& body) override;
    void ParseTag(const xml_node& tag) override;
    std::string GetValue() const { return m_value; }

private:
    std::string m_value;
};

// The "id" values of the entries of Data/Instances (an absent Instances gives an empty list).
class QuotaStringListDeserializer : public ResponseDeserializerBase {
public:
    explicit QuotaStringListDeserializer(std::string tagName);
    void Parse(const std::string& body) override;
    void ParseTag(const xml_node& tag) override;
    std::vector<std::string> GetList() const { return m_list; }

private:
    std::vector<std::string> m_list;
};

struct SubaccountDesc {
    uint64_t Id = 0;
    Common::WString Name;
    Common::WString Description;
    // Bytes (the reply gives mebibytes).
    uint64_t CurrentStorageSize = 0;
    uint64_t Reserved = 0;
    Common::DateTime LastModifiedTime;
    uint64_t RegistrationId = 0;
    bool Blocked = false;
};

class SubaccountDeserializer : public ResponseDeserializerBase {
public:
    explicit SubaccountDeserializer(std::string tagName);
    void Parse(const std::string& body) override;
    void ParseTag(const xml_node& tag) override;
    std::vector<SubaccountDesc> GetSubaccounts() const { return m_subaccounts; }

private:
    std::vector<SubaccountDesc> m_subaccounts;
};

struct UpdateSubaccountResult {
    uint64_t Id = 0;
    ResponseStatus Status;
};

class UpdateSubaccountDeserializer : public ResponseDeserializerBase {
public:
    explicit UpdateSubaccountDeserializer(std::string tagName);
    void Parse(const std::string& body) override;
    void ParseTag(const xml_node& tag) override;
    std::vector<UpdateSubaccountResult> GetResults() const { return m_results; }

private:
    std::vector<UpdateSubaccountResult> m_results;
};

// A reply number: an empty text is 0, else Common::ParseNumber in base 10 (hexadecimal forms
// and surrounding blanks included); anything else throws 0x12700B9 naming the text.
uint64_t ConvertToNumber(const Common::WString& text);
// True when the text is not empty and does not begin with "0".
bool ConvertToBool(const Common::WString& text);

} // namespace Backup::Online
