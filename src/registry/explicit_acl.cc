/*
 * Turns accounts and access masks into a security descriptor, and reads descriptors back into the
 * few kinds of access the key store can hold. The constructor resolves its accounts to SIDs,
 * builds the bytes and points its record at them; such a record suits KeyReadersOf, and its bytes
 * suit SetKeySecurity. Both parse the descriptor and compare its entries with the SID of the
 * effective user, so the answer depends on who runs the process. Neither keeps the list itself:
 * one ends in a TakeKeyControl call, the other in a KeyReaders value.
 */
#include "registry/explicit_acl.h"

#include <unistd.h>

#include "core/thread/thread_token.h"
#include "file/security_descriptor.h"
#include "platform/last_error.h"

namespace Windows {

namespace {

bool IsCurrentUser(const Common::WChar* account) {
    // Must stay in lower case: only the account's letters are folded before the comparison, and
    // just A to Z.
    static constexpr char16_t kName[] = u"!curuser";
    std::size_t i = 0;
    for (; account[i] != 0 && kName[i] != 0; ++i) {
        Common::WChar c = account[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<Common::WChar>(c - u'A' + u'a');
        if (c != kName[i]) return false;
    }
    // Both texts must end together: "!CurUser" matches, while "!cur" and "!curuser2" leave one
    // text unfinished and do not.
    return account[i] == 0 && kName[i] == 0;
}

bool GrantsFullAccess(uint32_t mask) {
    // One missing bit of KEY_ALL_ACCESS makes a mask less than full, unless it has GENERIC_ALL,
    // which stands for full access unexpanded.
    return (mask & Platform::KEY_ALL_ACCESS) == Platform::KEY_ALL_ACCESS ||
           (mask & Platform::GENERIC_ALL) != 0;
}

bool IsSuperuserSid(const Sid& sid) {
    const std::unique_ptr<Sid> system = StringToSid(u"S-1-5-18");
    const std::unique_ptr<Sid> administrators = StringToSid(u"S-1-5-32-544");
    return (system && sid == *system) || (administrators && sid == *administrators);
}

bool IsEveryUserSid(const Sid& sid) {
    for (const Common::WChar* text : {u"S-1-1-0", u"S-1-5-32-545", u"S-1-5-11"}) {
        const std::unique_ptr<Sid> known = StringToSid(text);
        if (known && sid == *known) return true;
    }
    return false;
}

} // namespace

ExplicitAclSecurityAttributes::ExplicitAclSecurityAttributes(std::initializer_list<Entry> entries) {
    std::vector<AccessEntry> dacl;
    for (const Entry& entry : entries) {
        if (entry.account == nullptr) break;
        AccessEntry ace;
        ace.type = AccessEntry::Allowed;
        ace.flags = static_cast<uint8_t>(entry.inheritance);
        ace.mask = entry.accessMask;
        if (IsCurrentUser(entry.account)) {
            ace.sid = UnixUserSid(static_cast<uint32_t>(::geteuid()));
        } else {
            const std::unique_ptr<Sid> sid = StringToSid(entry.account);
            if (!sid) {
                // A last error of 0 would make Error() report success, so the invalid-parameter
                // code replaces it. Entries gathered so far are dropped with the local list.
                m_error = Platform::GetLastError() != 0 ? Platform::GetLastError()
                                                        : Platform::kErrorInvalidParameter;
                return;
            }
            ace.sid = *sid;
        }
        dacl.push_back(ace);
    }
    // A null first account: no descriptor, the default security applies.
    if (dacl.empty()) return;
    m_acl = BuildAcl(dacl);
    m_descriptor = BuildSecurityDescriptor(nullptr, nullptr, &dacl);
    // Both results are kept or neither, so that Acl() and Descriptor() never disagree about
    // whether a list was built.
    if (m_acl.empty() || m_descriptor.empty()) {
        m_acl.clear();
        m_descriptor.clear();
        m_error = Platform::kErrorInvalidParameter;
        return;
    }
    // The record points into m_descriptor, so those bytes must not be changed or moved after this
    // and live only as long as this object.
    m_attributes.SecurityDescriptor = m_descriptor.data();
}

LSTATUS SetKeySecurity(HKEY key, const Common::WChar* subKey, REGSAM sam,
                       const std::vector<uint8_t>& descriptor) {
    SecurityDescriptorParts parts;
    if (!ParseSecurityDescriptor(descriptor.data(), descriptor.size(), parts) || !parts.hasDacl) {
        return static_cast<LSTATUS>(Platform::kErrorInvalidParameter);
    }
    const Sid me = UnixUserSid(static_cast<uint32_t>(::geteuid()));
    bool ownerAll = false;
    for (const AccessEntry& entry : parts.dacl) {
        if (entry.type != AccessEntry::Allowed || entry.mask == 0) continue;
        if (!(entry.sid == me)) return static_cast<LSTATUS>(Platform::kErrorNotSupported);
        ownerAll |= GrantsFullAccess(entry.mask);
    }
    // Full access must come from a single entry: masks of several entries for the user are not
    // added up.
    if (!ownerAll) return static_cast<LSTATUS>(Platform::kErrorNotSupported);
    return TakeKeyControl(key, subKey, sam);
}

LSTATUS KeyReadersOf(const SecurityAttributes* security, Platform::KeyReaders& readers) {
    // Set before any check, so that each early return, refusals included, leaves the narrowest
    // answer behind.
    readers = Platform::KeyReaders::Owner;
    if (security == nullptr || security->SecurityDescriptor == nullptr) return 0;
    const auto* bytes = static_cast<const uint8_t*>(security->SecurityDescriptor);
    SecurityDescriptorParts parts;
    if (!ParseSecurityDescriptor(bytes, SecurityDescriptorLength(bytes), parts))
        return static_cast<LSTATUS>(Platform::kErrorInvalidParameter);
    const uint32_t euid = static_cast<uint32_t>(::geteuid());
    const Sid me = UnixUserSid(euid);
    const auto refused = static_cast<LSTATUS>(Platform::kErrorNotSupported);
    if (parts.hasOwner && !(parts.owner == me)) return refused;
    if (!parts.hasDacl) return 0;
    bool userFull = false, othersRead = false;
    for (const AccessEntry& entry : parts.dacl) {
        // An entry with an empty mask says nothing about access. It is passed over before its type
        // is looked at, so an empty denying entry does not refuse the list.
        if (entry.mask == 0) continue;
        if (entry.type != AccessEntry::Allowed) return refused;
        const bool superuser = IsSuperuserSid(entry.sid);
        // This test comes before the plain superuser case: with an effective uid of 0 the
        // superuser's entries count as the user's own and must grant full access.
        if (entry.sid == me || (superuser && euid == 0)) {
            if (!GrantsFullAccess(entry.mask)) return refused;
            userFull = true;
        } else if (superuser) {
            continue;
        } else if (IsEveryUserSid(entry.sid)) {
            constexpr uint32_t reading =
                Platform::KEY_READ | Platform::GENERIC_READ | Platform::GENERIC_EXECUTE;
            // Any bit beyond reading refuses the list: KEY_READ | KEY_SET_VALUE leaves
            // KEY_SET_VALUE here.
            if ((entry.mask & ~reading) != 0) return refused;
            othersRead = true;
        } else {
            return refused;
        }
    }
    // A list that is present but empty ends here too, unlike a descriptor without a list, which
    // was answered with the default above.
    if (!userFull) return refused;
    if (othersRead) readers = Platform::KeyReaders::Everyone;
    return 0;
}

} // namespace Windows
