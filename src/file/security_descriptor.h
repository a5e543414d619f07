// Security descriptors of local entries. The platform keeps an owner, a group and permission
// bits; they are offered as a self-relative security descriptor: owner S-1-22-1-<uid>, group
// S-1-22-2-<gid>, and a discretionary ACL that allows the owner, the group and everyone
// (S-1-1-0) what the permission bits allow them. An entry with a sticky or set-id bit has one more
// entry, allowing nothing, for the SID S-1-5-88-3-<mode>, which carries the whole mode (07777). A
// descriptor written back sets the owner, the group and the permission bits it describes.
//
// `SecurityDescriptorSet` holds the four parts of one entry's security (DACL, group, owner, SACL),
// each a descriptor holding that part alone, and reads and writes them as the blob of the
// security control codes: per part a 32-bit little-endian byte count and that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/thread/thread_token.h"
#include "core/types.h"

// The parts of a descriptor (SECURITY_INFORMATION bits).
namespace SecurityInformation {
enum : uint32_t { Owner = 1, Group = 2, Dacl = 4, Sacl = 8 };
} // namespace SecurityInformation

// Access mask bits of the entries that the permission bits map to.
namespace FileAccessMask {
enum : uint32_t {
    ReadData = 0x1,
    WriteData = 0x2,
    Execute = 0x20,
    GenericRead = 0x120089,
    GenericWrite = 0x120116,
    GenericExecute = 0x1200A0,
    GenericAllBit = 0x10000000,
    GenericExecuteBit = 0x20000000,
    GenericWriteBit = 0x40000000,
    GenericReadBit = 0x80000000,
};
} // namespace FileAccessMask

// One access-control entry.
struct AccessEntry {
    enum : uint8_t { Allowed = 0, Denied = 1 };
    uint8_t type = Allowed;
    uint8_t flags = 0; // inheritance flags
    uint32_t mask = 0;
    Windows::Sid sid;
};

// A descriptor taken apart.
struct SecurityDescriptorParts {
    bool hasOwner = false;
    Windows::Sid owner;
    bool hasGroup = false;
    Windows::Sid group;
    bool hasDacl = false;
    std::vector<AccessEntry> dacl;
};

Windows::Sid UnixUserSid(uint32_t uid);
Windows::Sid UnixGroupSid(uint32_t gid);
Windows::Sid EveryoneSid();

// The byte form of a SID (8 + 4 × sub-authorities bytes).
std::vector<uint8_t> EncodeSid(const Windows::Sid& sid);

// An ACL (revision 2) of the entries; empty when it would not fit the 16-bit ACL size.
std::vector<uint8_t> BuildAcl(const std::vector<AccessEntry>& entries);

// A self-relative descriptor (revision 1) holding the parts that are given.
std::vector<uint8_t> BuildSecurityDescriptor(const Windows::Sid* owner, const Windows::Sid* group,
                                             const std::vector<AccessEntry>* dacl);

// The bytes a self-relative descriptor at `bytes` claims (its header, and its SIDs and lists
// as far as their offsets and sizes say), for a descriptor given without its length; 0 when it
// is no self-relative descriptor.
std::size_t SecurityDescriptorLength(const uint8_t* bytes);

// Takes a self-relative descriptor apart; false when anything in it lies outside its `size`
// bytes or is not well formed.
bool ParseSecurityDescriptor(const uint8_t* bytes, std::size_t size, SecurityDescriptorParts& parts);

// The entries allowing the owner, group and everyone what `mode`'s permission bits allow, and
// the mode entry when `mode` has a sticky or set-id bit.
std::vector<AccessEntry> DaclFromMode(uint32_t mode, uint32_t uid, uint32_t gid);
// The permission bits (0777 at most) that the allowing entries for the user `uid`, the group
// `gid` and everyone grant.
uint32_t ModeFromDacl(const std::vector<AccessEntry>& dacl, uint32_t uid, uint32_t gid);
// The sticky and set-id bits (07000 at most) of the mode entry of `dacl`; 0 without one.
uint32_t SpecialModeOfDacl(const std::vector<AccessEntry>& dacl);

// The uid of S-1-22-1-<uid> (or the gid of S-1-22-2-<gid>); false for any other SID.
bool UnixIdOfSid(const Windows::Sid& sid, bool group, uint32_t& id);

// The descriptor of the entry `path` (a final link is not followed) holding the parts in
// `information`; false with the platform's last error set when the entry cannot be read.
bool ReadEntrySecurity(const std::string& path, uint32_t information, std::vector<uint8_t>& descriptor);

// Writes the parts in `information` that `descriptor` holds to the entry at `path` (a final
// link is not followed; its permission bits are not changed). The owner must be a Unix user
// SID (otherwise 1307, ERROR_INVALID_OWNER), likewise the group (1308); a DACL sets the
// permission bits, read against the descriptor's own owner and group when it has them and
// against the entry's otherwise, and keeps the entry's sticky and set-id bits. A SACL cannot be kept here
// (ERROR_NOT_SUPPORTED). False with the platform's last error set on failure.
bool WriteEntrySecurity(const std::string& path, uint32_t information, const uint8_t* descriptor,
                        std::size_t size);

class SecurityDescriptorSet {
public:
    struct Part {
        uint32_t SecurityInformation = 0;
        std::unique_ptr<uint8_t[]> SecurityDescriptor;
        uint32_t SecurityDescriptorSize = 0;
    };

    SecurityDescriptorSet();

    // Reads every part from the entry; parts that cannot be read stay absent. Always true.
    bool Load(const std::string& path);
    // Reads one part (it must be absent); true when it was read.
    bool LoadPart(const std::string& path, Part& part);
    // A new blob (the caller frees it with delete[]) and its length; 0 and null when memory ran
    // out.
    uint32_t Serialize(uint8_t*& blob) const;
    // Fills the absent parts from a blob of `size` bytes. A count that runs past the blob
    // answers 0x4000D "The file is corrupted." and leaves every part absent.
    Common::Error Deserialize(const uint8_t* blob, std::size_t size);
    // Writes every present part to the entry: owner and group first, then the DACL (so that its
    // entries are read against the owner and group just set), then the SACL. The first failure
    // is answered (0x40003 naming "SetFileSecurityW" with the path), after the later parts
    // were still tried.
    Common::Error Apply(const std::string& path) const;

    Part& operator[](std::size_t i) { return m_parts[i]; }
    const Part& operator[](std::size_t i) const { return m_parts[i]; }
    static constexpr std::size_t kParts = 4;

private:
    Part m_parts[kParts];
};
