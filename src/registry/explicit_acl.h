// Windows::ExplicitAclSecurityAttributes: a security-attributes record whose descriptor holds a
// discretionary access list of explicit entries, each allowing one account an access mask with
// inheritance flags. Accounts are SIDs in text form ("S-1-5-32-544"), or "!CurUser" (in any case)
// for the current user, whose SID here is S-1-22-1-<effective uid>.
//
// The descriptor is self-relative (file/security_descriptor.h). A record whose first account is
// null carries no descriptor: the store's default security applies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/types.h"
#include "core/win/layer_nt.h"
#include "platform/registry_store.h"

namespace Windows {

// Inheritance flags of an entry.
inline constexpr uint32_t OBJECT_INHERIT_ACE = 0x1;
inline constexpr uint32_t CONTAINER_INHERIT_ACE = 0x2;

class ExplicitAclSecurityAttributes {
public:
    struct Entry {
        const Common::WChar* account = nullptr;
        uint32_t accessMask = 0;
        uint32_t inheritance = 0;
    };

    // The entries up to the first with a null account.
    explicit ExplicitAclSecurityAttributes(std::initializer_list<Entry> entries);
    ExplicitAclSecurityAttributes(const ExplicitAclSecurityAttributes&) = delete;
    ExplicitAclSecurityAttributes& operator=(const ExplicitAclSecurityAttributes&) = delete;

    // The record (its descriptor null when none was built).
    const SecurityAttributes* Get() const { return &m_attributes; }
    // 0, or the system error that stopped the build (ERROR_INVALID_PARAMETER for a SID text that
    // is not one); no descriptor then.
    uint32_t Error() const { return m_error; }
    // The descriptor's bytes (empty when none was built) and its access list.
    const std::vector<uint8_t>& Descriptor() const { return m_descriptor; }
    const std::vector<uint8_t>& Acl() const { return m_acl; }

private:
    SecurityAttributes m_attributes;
    uint32_t m_error = 0;
    std::vector<uint8_t> m_descriptor;
    std::vector<uint8_t> m_acl;
};

// Writes the discretionary access list of a self-relative `descriptor` to the key `subKey` below
// `key`. The store keeps one kind of access: the owner's alone. A list that allows the current
// user full access (KEY_ALL_ACCESS) and nobody else anything is applied as that; any other list
// answers ERROR_NOT_SUPPORTED, a descriptor without a list ERROR_INVALID_PARAMETER, and a key the
// user cannot take ERROR_ACCESS_DENIED.
LSTATUS SetKeySecurity(HKEY key, const Common::WChar* subKey, REGSAM sam,
                       const std::vector<uint8_t>& descriptor);

// Who may read a key created with `security` (null, or without a descriptor or a list: the
// store's default, its user alone). The store expresses two lists: full access for the current
// user (the superuser's entries stand for that user when it is the superuser, and are passed
// over otherwise: the superuser has every access here anyway), and besides that, read access
// for everyone (S-1-1-0), the users (S-1-5-32-545) or the authenticated users (S-1-5-11). Any
// other list (less than full access for the user, more than reading for the others, another
// account, a denying entry) or an owner other than the current user answers ERROR_NOT_SUPPORTED,
// a descriptor that is not well formed ERROR_INVALID_PARAMETER; 0 otherwise.
LSTATUS KeyReadersOf(const SecurityAttributes* security, Platform::KeyReaders& readers);

} // namespace Windows
