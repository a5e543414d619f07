// Security descriptors of local entries and the blob of the security control codes.
#include "file/security_descriptor.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "assert_reports.h"
#include "file/file_errors.h"
#include "platform/last_error.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

class TempFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = file_test::MakeTempFolder("kestrin-sd");
        ASSERT_FALSE(m_dir.empty());
        m_file = m_dir + "/f";
        std::ofstream(m_file) << "x";
    }
    void TearDown() override { file_test::RemoveTempFolder(m_dir); }
    std::string m_dir, m_file;
};

TEST(SecurityDescriptor, ModeSurvivesTheDescriptor) {
    for (uint32_t mode : {0000u, 0754u, 0640u, 0777u, 0401u}) {
        SCOPED_TRACE(mode);
        const std::vector<AccessEntry> dacl = DaclFromMode(mode, 1000, 100);
        const Windows::Sid owner = UnixUserSid(1000), group = UnixGroupSid(100);
        const std::vector<uint8_t> bytes = BuildSecurityDescriptor(&owner, &group, &dacl);
        SecurityDescriptorParts parts;
        ASSERT_TRUE(ParseSecurityDescriptor(bytes.data(), bytes.size(), parts));
        ASSERT_TRUE(parts.hasOwner && parts.hasGroup && parts.hasDacl);
        EXPECT_TRUE(parts.owner == owner);
        EXPECT_TRUE(parts.group == group);
        EXPECT_EQ(ModeFromDacl(parts.dacl, 1000, 100), mode);
    }
    // Entries for anyone else grant nothing; a denying entry takes its bits away.
    std::vector<AccessEntry> dacl = DaclFromMode(0777, 1, 2);
    AccessEntry deny;
    deny.type = AccessEntry::Denied;
    deny.mask = FileAccessMask::WriteData;
    deny.sid = EveryoneSid();
    dacl.push_back(deny);
    EXPECT_EQ(ModeFromDacl(dacl, 1, 2), 0555u);
    EXPECT_EQ(ModeFromDacl(DaclFromMode(0777, 1, 2), 3, 4), 0007u);
}

// Sticky and set-id bits travel in an entry that allows nothing; the permission bits are
// read as without it.
TEST(SecurityDescriptor, SpecialBitsTravelInTheModeEntry) {
    for (uint32_t mode : {01777u, 02775u, 04755u, 0755u}) {
        SCOPED_TRACE(mode);
        const std::vector<AccessEntry> dacl = DaclFromMode(mode, 1000, 100);
        EXPECT_EQ(dacl.size(), (mode & 07000) != 0 ? 4u : 3u);
        const std::vector<uint8_t> bytes = BuildSecurityDescriptor(nullptr, nullptr, &dacl);
        SecurityDescriptorParts parts;
        ASSERT_TRUE(ParseSecurityDescriptor(bytes.data(), bytes.size(), parts));
        EXPECT_EQ(ModeFromDacl(parts.dacl, 1000, 100), mode & 0777);
        EXPECT_EQ(SpecialModeOfDacl(parts.dacl), mode & 07000);
    }
    // A mode entry denying, or a mode past 07777, carries nothing.
    std::vector<AccessEntry> dacl = DaclFromMode(01777, 1, 2);
    dacl.back().type = AccessEntry::Denied;
    EXPECT_EQ(SpecialModeOfDacl(dacl), 0u);
    dacl.back().type = AccessEntry::Allowed;
    dacl.back().sid.SubAuthority[2] = 011777;
    EXPECT_EQ(SpecialModeOfDacl(dacl), 0u);
}

// An access entry whose size runs past the end of its access list is refused, also when the
// bytes it claims lie within the descriptor.
TEST(SecurityDescriptor, AccessEntryPastItsListIsRefused) {
    const std::vector<AccessEntry> dacl = DaclFromMode(0640, 7, 8);
    const Windows::Sid owner = UnixUserSid(7);
    std::vector<uint8_t> bytes = BuildSecurityDescriptor(&owner, nullptr, &dacl);
    SecurityDescriptorParts parts;
    ASSERT_TRUE(ParseSecurityDescriptor(bytes.data(), bytes.size(), parts));
    // The access list is last: find its last entry and let it claim 4 bytes more, which the
    // descriptor holds after the list.
    const std::size_t aclAt =
        bytes[16] | bytes[17] << 8 | bytes[18] << 16 | static_cast<std::size_t>(bytes[19]) << 24;
    const std::size_t aclSize = bytes[aclAt + 2] | bytes[aclAt + 3] << 8;
    ASSERT_EQ(aclAt + aclSize, bytes.size());
    std::size_t last = aclAt + 8;
    for (std::size_t i = 1; i < dacl.size(); ++i) last += bytes[last + 2] | bytes[last + 3] << 8;
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    bytes[last + 2] = static_cast<uint8_t>(bytes[last + 2] + 4);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    EXPECT_FALSE(ParseSecurityDescriptor(exact.get(), bytes.size(), parts));
    // An entry claiming less than its own header is refused as well.
    bytes[last + 2] = 4;
    std::copy(bytes.begin(), bytes.end(), exact.get());
    EXPECT_FALSE(ParseSecurityDescriptor(exact.get(), bytes.size(), parts));
}

// Every cut of a descriptor is refused without reading past it (run under ASan).
TEST(SecurityDescriptor, TruncatedDescriptorsAreRefused) {
    const std::vector<AccessEntry> dacl = DaclFromMode(0640, 7, 8);
    const Windows::Sid owner = UnixUserSid(7), group = UnixGroupSid(8);
    const std::vector<uint8_t> bytes = BuildSecurityDescriptor(&owner, &group, &dacl);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        std::unique_ptr<uint8_t[]> cut(new uint8_t[n == 0 ? 1 : n]);
        std::copy(bytes.begin(), bytes.begin() + static_cast<long>(n), cut.get());
        SecurityDescriptorParts parts;
        EXPECT_FALSE(ParseSecurityDescriptor(cut.get(), n, parts));
    }
}

// A SID of `count` sub-authorities in `room` sub-authorities' worth of bytes: revision 1,
// authority 22, sub-authorities 1, 2, 3, ...
std::vector<uint8_t> RawSid(uint8_t count, std::size_t room) {
    std::vector<uint8_t> sid(8 + 4 * room, 0);
    sid[0] = 1;
    sid[1] = count;
    sid[7] = 22;
    for (std::size_t i = 0; i < room; ++i) sid[8 + 4 * i] = static_cast<uint8_t>(i + 1);
    return sid;
}

void Put32(std::vector<uint8_t>& bytes, std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// A descriptor whose owner is `sid`, the last bytes of the descriptor.
std::vector<uint8_t> WithOwner(const std::vector<uint8_t>& sid) {
    std::vector<uint8_t> bytes(20, 0);
    bytes[0] = 1;
    bytes[3] = 0x80; // self-relative
    Put32(bytes, 4, 20);
    bytes.insert(bytes.end(), sid.begin(), sid.end());
    return bytes;
}

// A descriptor with an access list of two entries, one for `sid` (its record sized for the bytes
// given) and one for everyone. With `sidFirst` the bytes past the SID's record are the next
// record, there to be misread; otherwise an owner comes before the list, so that a refusal has
// parts read before it to leave behind.
std::vector<uint8_t> WithAccessList(const std::vector<uint8_t>& sid, bool sidFirst) {
    const std::vector<uint8_t> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    const std::vector<uint8_t> owner = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 7, 0, 0, 0};
    std::vector<uint8_t> acl(8, 0);
    acl[0] = 2;
    const std::vector<uint8_t>* const order[] = {sidFirst ? &sid : &everyone, sidFirst ? &everyone : &sid};
    for (const std::vector<uint8_t>* s : order) {
        std::vector<uint8_t> ace(8, 0);
        ace[2] = static_cast<uint8_t>(8 + s->size());
        ace[4] = 0xA9; // read, execute
        ace.insert(ace.end(), s->begin(), s->end());
        acl.insert(acl.end(), ace.begin(), ace.end());
    }
    acl[2] = static_cast<uint8_t>(acl.size());
    acl[3] = static_cast<uint8_t>(acl.size() >> 8);
    acl[4] = 2;
    std::vector<uint8_t> bytes(20, 0);
    bytes[0] = 1;
    bytes[2] = 0x04; // access list present
    bytes[3] = 0x80; // self-relative
    if (!sidFirst) {
        Put32(bytes, 4, 20);
        bytes.insert(bytes.end(), owner.begin(), owner.end());
    }
    Put32(bytes, 16, static_cast<uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), acl.begin(), acl.end());
    return bytes;
}

// A SID is read only as far as the bytes that hold it: the end of the descriptor for the owner,
// the end of its own record for an access entry (the next record is not part of it), and never
// more than 15 sub-authorities. Parsed from a copy of exactly the descriptor's size (run under
// ASan), a refusal leaves nothing taken.
TEST(SecurityDescriptor, SidsStayWithinWhatHoldsThem) {
    struct Row {
        const char* what;
        uint8_t count;
        std::size_t room;
        bool taken;
    } const rows[] = {
        {"count as held", 2, 2, true},         {"one sub-authority past what holds it", 3, 2, false},
        {"room to spare", 2, 3, true},         {"fifteen, held", 15, 15, true},
        {"fifteen, one short", 15, 14, false}, {"sixteen, held", 16, 16, false},
        {"no sub-authority", 0, 0, true},      {"count 255", 255, 2, false},
    };
    struct Place {
        const char* what;
        int entry; // the access entry holding the SID; -1 for the owner
    } const places[] = {{"owner at the end of the descriptor", -1},
                        {"first of two access entries", 0},
                        {"last access entry, after an owner", 1}};
    for (const Place& place : places) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(place.what) + ": " + row.what);
            const std::vector<uint8_t> sid = RawSid(row.count, row.room);
            const std::vector<uint8_t> bytes =
                place.entry < 0 ? WithOwner(sid) : WithAccessList(sid, place.entry == 0);
            std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), exact.get());
            SecurityDescriptorParts parts;
            parts.hasGroup = true;
            parts.dacl.resize(1);
            ASSERT_EQ(ParseSecurityDescriptor(exact.get(), bytes.size(), parts), row.taken);
            if (!row.taken) {
                EXPECT_FALSE(parts.hasOwner || parts.hasGroup || parts.hasDacl);
                EXPECT_TRUE(parts.dacl.empty());
                continue;
            }
            if (place.entry >= 0) {
                ASSERT_EQ(parts.dacl.size(), 2u);
            }
            const Windows::Sid& read =
                place.entry < 0 ? parts.owner : parts.dacl[static_cast<std::size_t>(place.entry)].sid;
            EXPECT_EQ(read.SubAuthorityCount, row.count);
            for (uint8_t i = 0; i < row.count; ++i) EXPECT_EQ(read.SubAuthority[i], i + 1u);
            if (place.entry >= 0) {
                EXPECT_TRUE(parts.dacl[1 - static_cast<std::size_t>(place.entry)].sid == EveryoneSid());
            }
            if (place.entry == 1) {
                EXPECT_TRUE(parts.hasOwner && parts.owner == UnixUserSid(7));
            }
        }
    }
}

TEST(SecurityDescriptorSet, BlobRoundTrip) {
    SecurityDescriptorSet set;
    const uint8_t dacl[] = {1, 2, 3}, owner[] = {9};
    set[0].SecurityDescriptor.reset(new uint8_t[3]{1, 2, 3});
    set[0].SecurityDescriptorSize = sizeof dacl;
    set[2].SecurityDescriptor.reset(new uint8_t[1]{9});
    set[2].SecurityDescriptorSize = sizeof owner;
    uint8_t* raw = nullptr;
    const uint32_t size = set.Serialize(raw);
    std::unique_ptr<uint8_t[]> blob(raw);
    ASSERT_EQ(size, 16u + 4u);
    const uint8_t expected[] = {3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(expected, expected + sizeof expected, blob.get()));

    SecurityDescriptorSet back;
    ASSERT_TRUE(back.Deserialize(blob.get(), size).IsSuccess());
    EXPECT_EQ(back[0].SecurityInformation, SecurityInformation::Dacl);
    EXPECT_EQ(back[1].SecurityInformation, SecurityInformation::Group);
    EXPECT_EQ(back[2].SecurityInformation, SecurityInformation::Owner);
    EXPECT_EQ(back[3].SecurityInformation, SecurityInformation::Sacl);
    ASSERT_EQ(back[0].SecurityDescriptorSize, 3u);
    EXPECT_EQ(back[0].SecurityDescriptor[2], 3);
    EXPECT_EQ(back[1].SecurityDescriptorSize, 0u);
    EXPECT_EQ(back[1].SecurityDescriptor, nullptr);
    ASSERT_EQ(back[2].SecurityDescriptorSize, 1u);
    EXPECT_EQ(back[2].SecurityDescriptor[0], 9);

    // Four zero counts: 16 bytes, every part absent, nothing applied.
    SecurityDescriptorSet empty;
    uint8_t* emptyRaw = nullptr;
    EXPECT_EQ(empty.Serialize(emptyRaw), 16u);
    std::unique_ptr<uint8_t[]> emptyBlob(emptyRaw);
    SecurityDescriptorSet none;
    ASSERT_TRUE(none.Deserialize(emptyBlob.get(), 16).IsSuccess());
    EXPECT_TRUE(none.Apply("/nonexistent/entry").IsSuccess());
}

// Loading or filling a set twice is misuse: reported, and the parts held stay.
TEST(SecurityDescriptorSet, SecondFillIsReported) {
    const uint8_t blob[] = {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    SecurityDescriptorSet set;
    ASSERT_TRUE(set.Deserialize(blob, sizeof blob).IsSuccess());
    const FileTest::AssertCapture reports;
    const uint8_t other[] = {1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(set.Deserialize(other, sizeof other).IsSuccess());
    EXPECT_EQ(set[0].SecurityDescriptor[0], 7);
    EXPECT_FALSE(set.LoadPart("/", set[0]));
    EXPECT_EQ(set[0].SecurityDescriptor[0], 7);
    EXPECT_EQ(reports.Conditions(),
              (std::vector<std::string>{"iter->SecurityDescriptor == 0", "attributes.SecurityDescriptor == 0",
                                        "attributes.SecurityDescriptorSize == 0"}));
}

// A blob cut anywhere is refused, nothing is taken from it, and nothing past it is read.
TEST(SecurityDescriptorSet, TruncatedBlobIsRefused) {
    const uint8_t blob[] = {3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0};
    for (std::size_t n = 0; n < sizeof blob; ++n) {
        SCOPED_TRACE(n);
        std::unique_ptr<uint8_t[]> cut(new uint8_t[n == 0 ? 1 : n]);
        std::copy(blob, blob + n, cut.get());
        SecurityDescriptorSet set;
        EXPECT_EQ(set.Deserialize(cut.get(), n).GetCode(), FileError::Corrupted);
        for (std::size_t i = 0; i < SecurityDescriptorSet::kParts; ++i) {
            EXPECT_EQ(set[i].SecurityDescriptorSize, 0u);
            EXPECT_EQ(set[i].SecurityDescriptor, nullptr);
        }
    }
    // A count that claims more than the blob holds.
    const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    SecurityDescriptorSet set;
    EXPECT_EQ(set.Deserialize(huge, sizeof huge).GetCode(), FileError::Corrupted);
}

TEST_F(TempFile, LoadAndApplyOwnerGroupAndMode) {
    ASSERT_EQ(::chmod(m_file.c_str(), 0640), 0);
    SecurityDescriptorSet set;
    EXPECT_TRUE(set.Load(m_file));
    EXPECT_NE(set[0].SecurityDescriptorSize, 0u);
    EXPECT_NE(set[1].SecurityDescriptorSize, 0u);
    EXPECT_NE(set[2].SecurityDescriptorSize, 0u);
    // A system access list is not kept on this platform.
    EXPECT_EQ(set[3].SecurityDescriptorSize, 0u);

    ASSERT_EQ(::chmod(m_file.c_str(), 0600), 0);
    EXPECT_TRUE(set.Apply(m_file).IsSuccess());
    struct stat st {};
    ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

// An access list written onto an entry keeps the entry's set-id and sticky bits.
TEST_F(TempFile, AccessListKeepsSpecialBits) {
    ASSERT_EQ(::chmod(m_file.c_str(), 06750), 0);
    const std::string folder = m_dir + "/shared";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    struct Case {
        std::string path;
        uint32_t written;
        uint32_t expected;
    } const cases[] = {{m_file, 0640, 06640}, {folder, 0755, 01755}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat before {};
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        // A set-group-id bit the caller may not keep is not a case here.
        if ((before.st_mode & 07000) != (c.expected & 07000)) continue;
        const std::vector<AccessEntry> entries = DaclFromMode(c.written, before.st_uid, before.st_gid);
        const std::vector<uint8_t> descriptor = BuildSecurityDescriptor(nullptr, nullptr, &entries);
        ASSERT_TRUE(
            WriteEntrySecurity(c.path, SecurityInformation::Dacl, descriptor.data(), descriptor.size()));
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
}

// Every part is tried; the first failure is answered.
TEST_F(TempFile, ApplyReportsFailures) {
    const Windows::Sid stranger = EveryoneSid();
    const std::vector<uint8_t> owner = BuildSecurityDescriptor(&stranger, nullptr, nullptr);
    const std::vector<AccessEntry> entries = DaclFromMode(0604, ::getuid(), ::getgid());
    const std::vector<uint8_t> dacl = BuildSecurityDescriptor(nullptr, nullptr, &entries);
    SecurityDescriptorSet set;
    set[0].SecurityDescriptor.reset(new uint8_t[dacl.size()]);
    std::copy(dacl.begin(), dacl.end(), set[0].SecurityDescriptor.get());
    set[0].SecurityDescriptorSize = static_cast<uint32_t>(dacl.size());
    set[2].SecurityDescriptor.reset(new uint8_t[owner.size()]);
    std::copy(owner.begin(), owner.end(), set[2].SecurityDescriptor.get());
    set[2].SecurityDescriptorSize = static_cast<uint32_t>(owner.size());
    set[3].SecurityDescriptor.reset(new uint8_t[owner.size()]);
    std::copy(owner.begin(), owner.end(), set[3].SecurityDescriptor.get());
    set[3].SecurityDescriptorSize = static_cast<uint32_t>(owner.size());

    const Common::Error e = set.Apply(m_file);
    EXPECT_EQ(e.GetCode(), FileError::Write);
    EXPECT_STREQ(e.GetString("function"), "SetFileSecurityW");
    EXPECT_EQ(e.GetReason().GetNumber("code"), 0x8007051Bu);
    struct stat st {};
    ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);

    SecurityDescriptorSet missing;
    missing[0].SecurityDescriptor.reset(new uint8_t[dacl.size()]);
    std::copy(dacl.begin(), dacl.end(), missing[0].SecurityDescriptor.get());
    missing[0].SecurityDescriptorSize = static_cast<uint32_t>(dacl.size());
    EXPECT_EQ(missing.Apply(m_dir + "/none").GetCode(), FileError::NotFound);
}

} // namespace
