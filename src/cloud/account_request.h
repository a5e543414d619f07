// The account server's request document: the parameter tree every account action fills, the
// exact bytes of the signed RequestRPC document, the escaping of values, the MD5 signature and
// the password digest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace Backup::Online {

class RequestParameter;

// Orders parameter names: both lowered byte by byte (only A to Z change), then compared as
// unsigned bytes; when the shorter one is a prefix of the other it comes first.
struct LessNoCase {
    bool operator()(std::string_view left, std::string_view right) const;
};

// An ordered set of parameters keyed by name under LessNoCase. Names that are equal in any
// letter case are one key: the node inserted first stays.
class RequestParameters {
public:
    using const_iterator = std::vector<RequestParameter>::const_iterator;

    // Inserts a copy of the node at its place; answers false (and changes nothing) when a node
    // of that name is already present.
    bool Insert(const RequestParameter& parameter);
    // The node of that name (any letter case), or null.
    const RequestParameter* Find(std::string_view name) const;

    const_iterator begin() const;
    const_iterator end() const;
    size_t size() const;
    bool empty() const;

private:
    std::vector<RequestParameter> m_parameters;
};

// One named node of a request: a value node or a group of nodes.
class RequestParameter {
public:
    enum class Kind { Value, Group };

    // A value node; its value is escaped on output.
    RequestParameter(std::string name, std::string value);
    // A group node holding a copy of `children`.
    RequestParameter(std::string name, const RequestParameters& children);

    std::string Name;
    std::string Value;
    RequestParameters Children;
    Kind Type = Kind::Value;
    // False only for a value that already is XML text (the document's own Data element).
    bool Escape = true;
};

// The whole request document of `action` with `parameters`, signed, as UTF-8 text.
std::string BuildRequestDocument(const std::string& action, const RequestParameters& parameters);
// The Sign element (tags and line end included) of the action and the parameters.
std::string SignRequest(const RequestParameters& parameters, const std::string& action);
// The element text of one node, line end included.
std::string WriteParameter(const RequestParameter& parameter);
// The signature contribution of one node: "#" and the raw value, or its children's
// contributions in order.
std::string GetSignText(const RequestParameter& parameter);
// The escaped form of one UTF-8 value (the XML writer's attribute rule).
std::string EscapeValue(const std::string& value);
// 32 lower-case hexadecimal digits of the MD5 of the text's UTF-8 bytes. Throws Common::Error
// 0x247FFFF only when the crypto library offers no MD5.
Common::WString GetMd5Hex(const Common::WString& text);

using PasswordHasher = Common::WString (*)(const Common::WString&);
// The digest sent for a password: the rest of a password that begins with two U+0000 or two
// U+0003 units (and is longer than that), else hasher(password).
Common::WString HashPassword(const Common::WString& password, PasswordHasher hasher);

// The signing salt shared with the account server (a build setting). A protocol constant, not
// a secret; it is never logged.
std::string_view GetSigningSalt();

} // namespace Backup::Online
