/*
 * Translates between Unix ownership and permission bits and self-relative Windows security
 * descriptors. Reading turns the ids and mode of an entry into SIDs and an access list and packs
 * them into one block; writing parses such a block, maps the SIDs back to ids and changes the
 * owner before the mode. The set holds a separate descriptor for each kind of part, filled from a
 * path or from a blob, and can be packed into a blob or applied to a path. It has to be empty
 * before it is filled. The functions that touch an entry leave their failure reason in the
 * platform's last error.
 */
#include "file/security_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "core/assert.h"
#include "file/byte_order.h"
#include "file/file_errors.h"
#include "file/held_entry.h"
#include "file/path_codec.h"
#include "platform/last_error.h"

namespace {

constexpr uint16_t kSelfRelative = 0x8000;
constexpr uint16_t kDaclPresent = 0x0004;
constexpr uint32_t kErrorInvalidOwner = 1307;
constexpr uint32_t kErrorInvalidPrimaryGroup = 1308;
// Revision, a spare byte and the 16-bit control word, then four 32-bit offsets: owner at 4, group
// at 8, SACL at 12 and DACL at 16. An offset of 0 means the part is absent.
constexpr std::size_t kDescriptorHeader = 20;
constexpr std::size_t kAclHeader = 8;

using ByteOrder::GetU16;
using ByteOrder::GetU32;
using ByteOrder::PutU16;
using ByteOrder::PutU32;

Windows::Sid MakeSid(uint8_t authority, std::initializer_list<uint32_t> subs) {
    Windows::Sid sid;
    // The authority is a six-byte big-endian number, so a small value goes into the last byte.
    sid.IdentifierAuthority[5] = authority;
    for (uint32_t s : subs) sid.SubAuthority[sid.SubAuthorityCount++] = s;
    return sid;
}

// Reads a SID at `offset`; false when it does not lie within `size` (its whole count of
// sub-authorities included) or claims more sub-authorities than a SID has.
bool ParseSid(const uint8_t* bytes, std::size_t size, std::size_t offset, Windows::Sid& sid) {
    // Testing the offset first keeps `size - offset` from wrapping. The first 8 bytes must be
    // there before the count in p[1] can be read.
    if (offset > size || size - offset < 8) return false;
    const uint8_t* p = bytes + offset;
    if (p[0] != 1 || p[1] > Windows::Sid::kMaxSubAuthorities) return false;
    if (size - offset < 8 + 4u * p[1]) return false;
    sid = Windows::Sid();
    sid.SubAuthorityCount = p[1];
    std::memcpy(sid.IdentifierAuthority, p + 2, 6);
    for (uint8_t i = 0; i < p[1]; ++i) sid.SubAuthority[i] = GetU32(p + 8 + 4 * i);
    return true;
}

// Reads the allowing and denying entries of an access list. Entries of other types are skipped,
// though their sizes are still checked because they lead to the next entry. On failure `entries`
// may hold those read so far, which ParseSecurityDescriptor discards.
bool ParseAcl(const uint8_t* bytes, std::size_t size, std::size_t offset, std::vector<AccessEntry>& entries) {
    if (offset > size || size - offset < kAclHeader) return false;
    const uint8_t* acl = bytes + offset;
    const std::size_t aclSize = GetU16(acl + 2);
    const uint16_t count = GetU16(acl + 4);
    if (aclSize < kAclHeader || aclSize > size - offset) return false;
    std::size_t at = kAclHeader;
    entries.clear();
    for (uint16_t i = 0; i < count; ++i) {
        // `at` never passes `aclSize`, since each entry's size is checked against what remains, so
        // this subtraction cannot wrap.
        if (aclSize - at < 8) return false;
        const uint8_t* ace = acl + at;
        const uint16_t aceSize = GetU16(ace + 2);
        if (aceSize < 8 || aceSize > aclSize - at) return false;
        AccessEntry entry;
        entry.type = ace[0];
        entry.flags = ace[1];
        entry.mask = GetU32(ace + 4);
        if (entry.type == AccessEntry::Allowed || entry.type == AccessEntry::Denied) {
            // The limit passed is the end of this entry, not of the list, so a SID cannot run into
            // the next entry. An entry of exactly 8 bytes has no room for a SID and fails here.
            if (!ParseSid(acl, at + aceSize, at + 8, entry.sid)) return false;
            entries.push_back(entry);
        }
        at += aceSize;
    }
    return true;
}

// Reduces an access mask to rwx bits. One data right or matching generic right is enough for a
// bit, so a mask with ReadData alone gives 4, and GenericAllBit gives 7. Rights not tested here
// are lost.
uint32_t Bits(uint32_t mask) {
    uint32_t bits = 0;
    if (mask & (FileAccessMask::ReadData | FileAccessMask::GenericReadBit | FileAccessMask::GenericAllBit))
        bits |= 4;
    if (mask & (FileAccessMask::WriteData | FileAccessMask::GenericWriteBit | FileAccessMask::GenericAllBit))
        bits |= 2;
    if (mask & (FileAccessMask::Execute | FileAccessMask::GenericExecuteBit | FileAccessMask::GenericAllBit))
        bits |= 1;
    return bits;
}

uint32_t Mask(uint32_t bits) {
    uint32_t mask = 0;
    if (bits & 4) mask |= FileAccessMask::GenericRead;
    if (bits & 2) mask |= FileAccessMask::GenericWrite;
    if (bits & 1) mask |= FileAccessMask::GenericExecute;
    return mask;
}

bool Fail(uint32_t windowsError) {
    Platform::SetLastError(windowsError);
    return false;
}

} // namespace

// User 1000 becomes S-1-22-1-1000; groups use 2 in place of the first 1, so a user and a group
// with the same number stay distinct.
Windows::Sid UnixUserSid(uint32_t uid) { return MakeSid(22, {1, uid}); }
Windows::Sid UnixGroupSid(uint32_t gid) { return MakeSid(22, {2, gid}); }
Windows::Sid EveryoneSid() { return MakeSid(1, {0}); }

namespace {
// The setuid, setgid and sticky bits, for which the three rwx entries have no place.
constexpr uint32_t kSpecialBits = 07000;

// S-1-5-88-3-<mode>: the whole mode of an entry, in an entry that allows nothing.
Windows::Sid ModeSid(uint32_t mode) { return MakeSid(5, {88, 3, mode & 07777}); }
bool IsModeSid(const Windows::Sid& sid) {
    // Rebuilding the SID from its own last number and comparing the whole checks the authority and
    // the fixed sub-authorities in one step.
    return sid.SubAuthorityCount == 3 && sid == ModeSid(sid.SubAuthority[2]) && sid.SubAuthority[2] <= 07777;
}
} // namespace

// Accepts a SID that equals the one built from its own second sub-authority, which rules out the
// other kind of id. `id` is left alone on failure, and WriteEntrySecurity relies on that to keep
// its defaults.
bool UnixIdOfSid(const Windows::Sid& sid, bool group, uint32_t& id) {
    const Windows::Sid probe = group ? UnixGroupSid(sid.SubAuthority[1]) : UnixUserSid(sid.SubAuthority[1]);
    if (!(sid == probe)) return false;
    id = sid.SubAuthority[1];
    return true;
}

std::vector<uint8_t> EncodeSid(const Windows::Sid& sid) {
    std::vector<uint8_t> out(8 + 4u * sid.SubAuthorityCount);
    out[0] = sid.Revision;
    out[1] = sid.SubAuthorityCount;
    std::memcpy(&out[2], sid.IdentifierAuthority, 6);
    for (uint8_t i = 0; i < sid.SubAuthorityCount; ++i) PutU32(out, 8 + 4u * i, sid.SubAuthority[i]);
    return out;
}

// Returns an empty vector when the size or count does not fit its 16-bit field. A list without
// entries still gives the 8-byte header, so the two cases can be told apart.
std::vector<uint8_t> BuildAcl(const std::vector<AccessEntry>& entries) {
    std::vector<uint8_t> acl(kAclHeader);
    for (const AccessEntry& entry : entries) {
        const std::vector<uint8_t> sid = EncodeSid(entry.sid);
        const std::size_t at = acl.size();
        acl.resize(at + 8 + sid.size());
        acl[at] = entry.type;
        acl[at + 1] = entry.flags;
        // The size covers the 8 bytes before the SID as well: a user entry takes 8 + 16 = 24
        // bytes, the one for everyone 8 + 12 = 20.
        PutU16(acl, at + 2, static_cast<uint16_t>(8 + sid.size()));
        PutU32(acl, at + 4, entry.mask);
        std::memcpy(&acl[at + 8], sid.data(), sid.size());
    }
    if (acl.size() > 0xFFFF || entries.size() > 0xFFFF) return {};
    acl[0] = 2;
    PutU16(acl, 2, static_cast<uint16_t>(acl.size()));
    PutU16(acl, 4, static_cast<uint16_t>(entries.size()));
    return acl;
}

// Null arguments leave their offset at 0. With an owner, a group and the three plain entries of
// DaclFromMode, the owner lies at 20, the group at 36 and the list at 52, 128 bytes in all. The
// result is empty when the list is too large.
std::vector<uint8_t> BuildSecurityDescriptor(const Windows::Sid* owner, const Windows::Sid* group,
                                             const std::vector<AccessEntry>* dacl) {
    std::vector<uint8_t> out(kDescriptorHeader);
    out[0] = 1;
    uint16_t control = kSelfRelative;
    auto append = [&out](const std::vector<uint8_t>& bytes, std::size_t field) {
        // The offset is the current end of the block, so it has to be stored before the bytes are
        // appended.
        PutU32(out, field, static_cast<uint32_t>(out.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    if (owner != nullptr) append(EncodeSid(*owner), 4);
    if (group != nullptr) append(EncodeSid(*group), 8);
    if (dacl != nullptr) {
        const std::vector<uint8_t> acl = BuildAcl(*dacl);
        if (acl.empty()) return {};
        control |= kDaclPresent;
        append(acl, 16);
    }
    PutU16(out, 2, control);
    return out;
}

// Finds the length from the descriptor's own offsets and counts, taking the furthest end among its
// parts. No size is passed in, so the caller must guarantee that the whole descriptor is readable.
// It gives 0 for null, another revision or a descriptor that is not self-relative.
std::size_t SecurityDescriptorLength(const uint8_t* bytes) {
    if (bytes == nullptr || bytes[0] != 1 || (GetU16(bytes + 2) & kSelfRelative) == 0) return 0;
    std::size_t end = kDescriptorHeader;
    for (const std::size_t field : {4u, 8u}) {
        const std::size_t at = GetU32(bytes + field);
        // Offsets that point into the header are treated as absent parts.
        if (at >= kDescriptorHeader) end = std::max(end, at + 8 + 4u * bytes[at + 1]);
    }
    for (const std::size_t field : {12u, 16u}) {
        const std::size_t at = GetU32(bytes + field);
        if (at >= kDescriptorHeader)
            end = std::max(end, at + std::max<std::size_t>(GetU16(bytes + at + 2), kAclHeader));
    }
    return end;
}

bool ParseSecurityDescriptor(const uint8_t* bytes, std::size_t size, SecurityDescriptorParts& parts) {
    // A descriptor that is refused gives nothing, not the parts read before the fault.
    parts = SecurityDescriptorParts();
    if (bytes == nullptr || size < kDescriptorHeader || bytes[0] != 1) return false;
    const uint16_t control = GetU16(bytes + 2);
    if ((control & kSelfRelative) == 0) return false;
    const uint32_t owner = GetU32(bytes + 4), group = GetU32(bytes + 8), dacl = GetU32(bytes + 16);
    SecurityDescriptorParts read;
    if (owner != 0 && !(read.hasOwner = ParseSid(bytes, size, owner, read.owner))) return false;
    if (group != 0 && !(read.hasGroup = ParseSid(bytes, size, group, read.group))) return false;
    // A present flag with offset 0 leaves hasDacl false, so WriteEntrySecurity keeps the mode. A
    // list with no entries is different: hasDacl is true and the permissions become 0.
    if ((control & kDaclPresent) != 0 && dacl != 0) {
        if (!ParseAcl(bytes, size, dacl, read.dacl)) return false;
        read.hasDacl = true;
    }
    parts = std::move(read);
    return true;
}

// Mode 0640 gives the owner read and write, the group read, and everyone an entry with mask 0.
// File type bits in `mode` do no harm, as the shifts and masks drop them.
std::vector<AccessEntry> DaclFromMode(uint32_t mode, uint32_t uid, uint32_t gid) {
    std::vector<AccessEntry> entries(3);
    entries[0].mask = Mask(mode >> 6 & 7);
    entries[0].sid = UnixUserSid(uid);
    entries[1].mask = Mask(mode >> 3 & 7);
    entries[1].sid = UnixGroupSid(gid);
    entries[2].mask = Mask(mode & 7);
    entries[2].sid = EveryoneSid();
    // The extra entry appears only when a special bit is set, so ordinary files get the plain
    // three.
    if ((mode & kSpecialBits) != 0) {
        AccessEntry special;
        special.sid = ModeSid(mode);
        entries.push_back(special);
    }
    return entries;
}

uint32_t SpecialModeOfDacl(const std::vector<AccessEntry>& dacl) {
    for (const AccessEntry& entry : dacl) {
        if (entry.type == AccessEntry::Allowed && IsModeSid(entry.sid))
            return entry.sid.SubAuthority[2] & kSpecialBits;
    }
    return 0;
}

// Builds the nine rwx bits from entries that name this owner, this group or everyone; other SIDs
// have no effect. The ids must therefore be those the list was written for, or the owner's and
// group's rights are lost.
uint32_t ModeFromDacl(const std::vector<AccessEntry>& dacl, uint32_t uid, uint32_t gid) {
    const Windows::Sid user = UnixUserSid(uid), group = UnixGroupSid(gid), everyone = EveryoneSid();
    uint32_t mode = 0;
    for (const AccessEntry& entry : dacl) {
        if (entry.type != AccessEntry::Allowed) continue;
        if (entry.sid == user)
            mode |= Bits(entry.mask) << 6;
        else if (entry.sid == group)
            mode |= Bits(entry.mask) << 3;
        else if (entry.sid == everyone)
            mode |= Bits(entry.mask);
    }
    // A denying entry takes its bits away from whom it names.
    for (const AccessEntry& entry : dacl) {
        if (entry.type != AccessEntry::Denied) continue;
        if (entry.sid == user)
            mode &= ~(Bits(entry.mask) << 6);
        else if (entry.sid == group)
            mode &= ~(Bits(entry.mask) << 3);
        else if (entry.sid == everyone)
            mode &= ~(Bits(entry.mask) * 0111);
    }
    return mode;
}

bool ReadEntrySecurity(const std::string& path, uint32_t information, std::vector<uint8_t>& descriptor) {
    struct stat st {};
    // A symbolic link is described itself, not its target.
    if (::lstat(path.c_str(), &st) != 0) {
        Platform::SetLastErrorFromErrno(errno, path.c_str());
        return false;
    }
    // Checked after lstat, so a missing path is reported as such even when the SACL was asked for.
    if (information & SecurityInformation::Sacl) return Fail(Platform::kErrorNotSupported);
    const Windows::Sid owner = UnixUserSid(st.st_uid), group = UnixGroupSid(st.st_gid);
    const std::vector<AccessEntry> dacl = DaclFromMode(st.st_mode, st.st_uid, st.st_gid);
    descriptor = BuildSecurityDescriptor((information & SecurityInformation::Owner) ? &owner : nullptr,
                                         (information & SecurityInformation::Group) ? &group : nullptr,
                                         (information & SecurityInformation::Dacl) ? &dacl : nullptr);
    return true;
}

// Changes what `information` asks for and the descriptor holds; a part asked for but absent is
// passed over without an error. The status, owner change and mode change go through one held entry
// instead of looking the path up again.
bool WriteEntrySecurity(const std::string& path, uint32_t information, const uint8_t* descriptor,
                        std::size_t size) {
    SecurityDescriptorParts parts;
    if (!ParseSecurityDescriptor(descriptor, size, parts)) return Fail(Platform::kErrorInvalidParameter);
    HeldEntry entry;
    struct stat st {};
    if (!entry.Open(AT_FDCWD, path.c_str()) || !entry.Stat(st)) {
        Platform::SetLastErrorFromErrno(errno, path.c_str());
        return false;
    }
    if ((information & SecurityInformation::Sacl) != 0) return Fail(Platform::kErrorNotSupported);
    // An id of -1 tells chown to leave that id as it is. Both SIDs are mapped before the first
    // change, so a group that maps to no Unix id fails with the owner still untouched.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    uint32_t id = 0;
    if ((information & SecurityInformation::Owner) && parts.hasOwner) {
        if (!UnixIdOfSid(parts.owner, false, id)) return Fail(kErrorInvalidOwner);
        uid = id;
    }
    if ((information & SecurityInformation::Group) && parts.hasGroup) {
        if (!UnixIdOfSid(parts.group, true, id)) return Fail(kErrorInvalidPrimaryGroup);
        gid = id;
    }
    if ((uid != static_cast<uid_t>(-1) && uid != st.st_uid) ||
        (gid != static_cast<gid_t>(-1) && gid != st.st_gid)) {
        if (!entry.ChangeOwner(uid, gid)) {
            Platform::SetLastErrorFromErrno(errno, path.c_str());
            if (errno == EPERM) Platform::SetLastError(kErrorInvalidOwner);
            return false;
        }
    }
    // Mode comes after owner because a change of owner can clear setuid and setgid; the mode set
    // below puts back those in `st`, read beforehand. Links are skipped, having no permissions of
    // their own on Linux.
    if ((information & SecurityInformation::Dacl) && parts.hasDacl && !S_ISLNK(st.st_mode)) {
        uint32_t owner = st.st_uid, groupId = st.st_gid;
        // The list is read against the owner and group in the descriptor when it has them, even if
        // `information` does not ask to change them; otherwise against those the entry had when it
        // was opened.
        if (parts.hasOwner) UnixIdOfSid(parts.owner, false, owner);
        if (parts.hasGroup) UnixIdOfSid(parts.group, true, groupId);
        const uint32_t mode = ModeFromDacl(parts.dacl, owner, groupId) | (st.st_mode & kSpecialBits);
        if (!entry.ChangeMode(mode)) {
            Platform::SetLastErrorFromErrno(errno, path.c_str());
            return false;
        }
    }
    return true;
}

// ---- the set -------------------------------------------------------------------------------------

SecurityDescriptorSet::SecurityDescriptorSet() {
    // This order is part of the blob's format: Serialize writes no kind beside a part, so
    // Deserialize knows it by position alone.
    const uint32_t order[kParts] = {SecurityInformation::Dacl, SecurityInformation::Group,
                                    SecurityInformation::Owner, SecurityInformation::Sacl};
    for (std::size_t i = 0; i < kParts; ++i) m_parts[i].SecurityInformation = order[i];
}

bool SecurityDescriptorSet::LoadPart(const std::string& path, Part& part) {
    if (part.SecurityDescriptor != nullptr)
        SafeAssertFailed("attributes.SecurityDescriptor == 0", __FILE__, __LINE__);
    if (part.SecurityDescriptorSize != 0)
        SafeAssertFailed("attributes.SecurityDescriptorSize == 0", __FILE__, __LINE__);
    // The asserts report a part that is already filled; this return also keeps it from being
    // overwritten.
    if (part.SecurityDescriptor != nullptr) return false;
    std::vector<uint8_t> bytes;
    if (!ReadEntrySecurity(path, part.SecurityInformation, bytes) || bytes.empty()) return false;
    part.SecurityDescriptor.reset(new (std::nothrow) uint8_t[bytes.size()]);
    if (!part.SecurityDescriptor) return false;
    std::memcpy(part.SecurityDescriptor.get(), bytes.data(), bytes.size());
    // Set last, so a failed load leaves the size at 0, which Serialize and Apply take as an absent
    // part.
    part.SecurityDescriptorSize = static_cast<uint32_t>(bytes.size());
    return true;
}

bool SecurityDescriptorSet::Load(const std::string& path) {
    // Parts that cannot be read stay empty and do not stop the others. The SACL is one of them,
    // since ReadEntrySecurity refuses it.
    for (Part& part : m_parts) LoadPart(path, part);
    return true;
}

// Writes four parts, each as a 32-bit little-endian size and its bytes. Descriptors of 96 bytes
// for a three-entry DACL and 36 each for group and owner, with no SACL, give 16 + 96 + 36 + 36 =
// 184. The caller owns the block, allocated with new[]; on failure it is null and the result 0.
uint32_t SecurityDescriptorSet::Serialize(uint8_t*& blob) const {
    uint64_t length = 16;
    for (const Part& part : m_parts) length += part.SecurityDescriptorSize;
    blob = length > 0xFFFFFFFFu ? nullptr : new (std::nothrow) uint8_t[length];
    if (blob == nullptr) return 0;
    std::size_t at = 0;
    for (const Part& part : m_parts) {
        for (int i = 0; i < 4; ++i)
            blob[at + i] = static_cast<uint8_t>(part.SecurityDescriptorSize >> (8 * i));
        at += 4;
        if (part.SecurityDescriptorSize != 0) {
            std::memcpy(blob + at, part.SecurityDescriptor.get(), part.SecurityDescriptorSize);
            at += part.SecurityDescriptorSize;
        }
    }
    return static_cast<uint32_t>(length);
}

// Checks the framing of the blob but not the descriptors inside it, which WriteEntrySecurity
// parses when they are applied. A corrupted blob leaves the set unchanged.
Common::Error SecurityDescriptorSet::Deserialize(const uint8_t* blob, std::size_t size) {
    const auto location = TRACE_LOCATION_NAMED("SecurityDescriptorSet::Deserialize");
    // Every count is checked against the blob's size before anything is taken.
    std::size_t at = 0;
    for (std::size_t i = 0; i < kParts; ++i) {
        // `at` stays within `size`, so the subtraction cannot wrap.
        if (blob == nullptr || size - at < 4) return MakeFileError(location, FileError::Corrupted);
        const uint32_t count = GetU32(blob + at);
        at += 4;
        if (size - at < count) return MakeFileError(location, FileError::Corrupted);
        at += count;
    }
    at = 0;
    for (Part& part : m_parts) {
        if (part.SecurityDescriptor != nullptr)
            SafeAssertFailed("iter->SecurityDescriptor == 0", __FILE__, __LINE__);
        const uint32_t count = GetU32(blob + at);
        at += 4;
        if (count != 0 && part.SecurityDescriptor == nullptr) {
            part.SecurityDescriptor.reset(new (std::nothrow) uint8_t[count]);
            if (!part.SecurityDescriptor) {
                // Running out of memory empties the whole set, so a later Apply cannot write half
                // of it.
                for (Part& p : m_parts) {
                    p.SecurityDescriptor.reset();
                    p.SecurityDescriptorSize = 0;
                }
                return MakeFileError(location, FileError::OutOfMemory);
            }
            std::memcpy(part.SecurityDescriptor.get(), blob + at, count);
            part.SecurityDescriptorSize = count;
        }
        at += count;
    }
    return {};
}

// Tries the remaining parts after a failure and returns the first error.
Common::Error SecurityDescriptorSet::Apply(const std::string& path) const {
    // The blob keeps the parts in the order DACL, group, owner, SACL; an access list read against
    // the owner the entry had before would give the owner's rights to no one.
    const uint32_t order[kParts] = {SecurityInformation::Owner, SecurityInformation::Group,
                                    SecurityInformation::Dacl, SecurityInformation::Sacl};
    Common::Error first;
    for (const uint32_t information : order) {
        const Part* found = nullptr;
        for (const Part& candidate : m_parts) {
            if (candidate.SecurityInformation == information) found = &candidate;
        }
        if (found == nullptr) continue;
        const Part& part = *found;
        // An empty part leaves that side of the target as it is.
        if (part.SecurityDescriptorSize == 0) continue;
        if (!WriteEntrySecurity(path, part.SecurityInformation, part.SecurityDescriptor.get(),
                                part.SecurityDescriptorSize) &&
            first.IsSuccess()) {
            first = MakeWin32PathError(TRACE_LOCATION_NAMED("SecurityDescriptorSet::Apply"),
                                       "SetFileSecurityW", FileError::Write, NativeToWidePath(path).c_str());
        }
    }
    return first;
}
