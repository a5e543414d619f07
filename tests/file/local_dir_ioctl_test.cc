// The control codes of local directories and their iterators, against a private folder.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "backup_test_support.h"
#include "file/backup_entry.h"
#include "file/file_errors.h"
#include "file/ioctl_codes.h"
#include "file/local_dir.h"
#include "file/path_codec.h"
#include "file/security_descriptor.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace backup_test;
using Common::WString;

WString W(const std::string& s) { return NativeToWidePath(s); }

class LocalDirIoctlTest : public file_test::LocalFolderTest {
protected:
    LocalDirIoctlTest() : LocalFolderTest("kestrin-ioctl") {}
    struct stat Stat(const std::string& rel) const {
        struct stat st {};
        EXPECT_EQ(::lstat(P(rel).c_str(), &st), 0) << rel;
        return st;
    }

    struct SecurityBlob {
        std::unique_ptr<uint8_t[]> data;
        uint32_t size = 0;
    };
    // The security of the entry `name` as an iterator standing on it reads it ("GRSQ"); no data
    // when it cannot.
    SecurityBlob SecurityOf(const Common::WChar* name) {
        SecurityBlob blob;
        std::unique_ptr<i_dir::iterator> it(m_dir->GetIterator(name));
        EXPECT_TRUE(it);
        if (!it) return blob;
        ioctl_get_security get;
        it->IOCTL(&get);
        EXPECT_TRUE(it->TakeError().IsSuccess());
        blob.data.reset(get.blob);
        blob.size = get.size;
        return blob;
    }
    // Writes the first `size` bytes of `blob` as the security of the entry `name` ("SRSQ") and
    // answers the directory's outcome.
    Common::Error PutSecurity(const Common::WChar* name, const SecurityBlob& blob, uint32_t size) {
        ioctl_set_security put;
        put.name = name;
        put.blob = blob.data.get();
        put.size = size;
        m_dir->IOCTL(&put);
        return m_dir->TakeError();
    }
};

TEST_F(LocalDirIoctlTest, SetTimesChangesOnlyWhatIsGiven) {
    std::ofstream(P("f")) << "x";
    struct timespec times[2] = {{1400000000, 0}, {1300000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P("f").c_str(), times, 0), 0);
    ioctl_set_entry_times r;
    r.name = u"f";
    r.modifyTime = 1600000000123;
    m_dir->IOCTL(&r);
    ASSERT_TRUE(m_dir->TakeError().IsSuccess());
    struct stat st = Stat("f");
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1400000000);

    r.modifyTime = 0;
    r.accessTime = -1500; // before 1970
    m_dir->IOCTL(&r);
    ASSERT_TRUE(m_dir->TakeError().IsSuccess());
    st = Stat("f");
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_sec, -2);
    EXPECT_EQ(st.st_atim.tv_nsec, 500000000);

    r.name = u"missing";
    m_dir->IOCTL(&r);
    const Common::Error e = m_dir->TakeError();
    EXPECT_EQ(e.GetCode(), FileError::NotFound);
    EXPECT_STREQ(e.GetString("function"), "OpenFileW");
}

// The codes this platform cannot answer refuse and leave the record as it was.
TEST_F(LocalDirIoctlTest, UnsupportedCodesChangeNothing) {
    std::ofstream(P("f")) << "x";
    const auto sentinel = reinterpret_cast<FileRecordInfoReader*>(0x1234);
    ioctl_file_record_reader frei;
    frei.reader = sentinel;
    ioctl_usn_journal usnj;
    usnj.journal = reinterpret_cast<UsnJournal*>(0x5678);
    ioctl_set_short_name ssfn;
    ssfn.name = u"f";
    ssfn.shortName = u"F~1";
    ioctl_rename_at_restart pdrn;
    pdrn.source = u"f";
    pdrn.target = u"g";
    ioctl_encryption crpt;
    crpt.name = u"f";
    crpt.encrypt = 1;
    struct Row {
        const char* what;
        void* record;
        std::size_t size;
    };
    const Row rows[] = {
        {"FREI", &frei, sizeof frei}, {"USNJ", &usnj, sizeof usnj}, {"SSFN", &ssfn, sizeof ssfn},
        {"PDRN", &pdrn, sizeof pdrn}, {"CRPT", &crpt, sizeof crpt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<unsigned char> before(static_cast<unsigned char*>(row.record),
                                          static_cast<unsigned char*>(row.record) + row.size);
        m_dir->IOCTL(row.record);
        const Common::Error e = m_dir->TakeError();
        EXPECT_EQ(e.GetCode(), FileError::NotSupported);
        EXPECT_EQ(e.GetReason().GetNumber("code"), 0x80070032u);
        EXPECT_EQ(std::memcmp(before.data(), row.record, row.size), 0);
    }
    EXPECT_TRUE(fs::exists(P("f")));
    EXPECT_FALSE(fs::exists(P("g")));
    // "GRSQ" belongs to iterators; a directory passes it on as unknown.
    ioctl_get_security grsq;
    m_dir->IOCTL(&grsq);
    EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::NotSupported);
    EXPECT_EQ(grsq.blob, nullptr);
}

TEST_F(LocalDirIoctlTest, FileSystemNameAndLogonToken) {
    fs::create_directory(P("sub"));
    std::unique_ptr<rio_dir> sub(m_dir->OpenDir(u"sub"));
    ASSERT_TRUE(sub);
    ioctl_file_system_name r;
    r.name[0] = u'?';
    sub->IOCTL(&r);
    ASSERT_TRUE(sub->TakeError().IsSuccess());
    // The type of the longest mount point above the folder (mount points here hold no spaces).
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, rest, best, bestType;
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
        const bool above = point == "/" || m_path.compare(0, point.size() + 1, point + "/") == 0;
        if (above && point.size() >= best.size()) {
            best = point;
            bestType = type;
        }
    }
    EXPECT_EQ(WString(r.name), W(bestType));

    // No holder, and the last error is left alone.
    m_dir->IOCTL(nullptr);
    ASSERT_TRUE(m_dir->HasError());
    ioctl_logon_token token;
    token.holder = &token;
    m_dir->IOCTL(&token);
    EXPECT_EQ(token.holder, nullptr);
    EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::NotSupported);
}

TEST_F(LocalDirIoctlTest, CompressActsOnTheDirectoryItself) {
    fs::create_directory(P("inner"));
    ioctl_compress_dir r;
    r.compress = 0;
    m_dir->IOCTL(&r);
    EXPECT_TRUE(m_dir->TakeError().IsSuccess()); // nothing to change

    r.compress = 1;
    m_dir->IOCTL(&r);
    const Common::Error e = m_dir->TakeError();
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (e.IsSuccess()) {
        ASSERT_TRUE(read);
        EXPECT_NE(flags & FS_COMPR_FL, 0);
    } else {
        // A file system without compression says so and keeps its flags.
        EXPECT_EQ(e.GetCode(), FileError::NotSupported);
        EXPECT_TRUE(!read || (flags & FS_COMPR_FL) == 0);
    }
    const int innerFd = ::open(P("inner").c_str(), O_RDONLY | O_DIRECTORY);
    int innerFlags = 0;
    if (::ioctl(innerFd, FS_IOC_GETFLAGS, &innerFlags) == 0) {
        EXPECT_EQ(innerFlags & FS_COMPR_FL, 0);
    }
    ::close(innerFd);
}

TEST_F(LocalDirIoctlTest, SecurityThroughIteratorAndDirectory) {
    std::ofstream(P("f")) << "x";
    ASSERT_EQ(::chmod(P("f").c_str(), 0640), 0);
    const SecurityBlob blob = SecurityOf(u"f");
    ASSERT_NE(blob.data, nullptr);
    SecurityDescriptorSet set;
    ASSERT_TRUE(set.Deserialize(blob.data.get(), blob.size).IsSuccess());
    SecurityDescriptorParts parts;
    ASSERT_TRUE(
        ParseSecurityDescriptor(set[0].SecurityDescriptor.get(), set[0].SecurityDescriptorSize, parts));
    EXPECT_EQ(ModeFromDacl(parts.dacl, ::getuid(), ::getgid()), 0640u);

    // Written back to another entry, the blob gives it the same mode.
    std::ofstream(P("g")) << "y";
    ASSERT_EQ(::chmod(P("g").c_str(), 0600), 0);
    ASSERT_TRUE(PutSecurity(u"g", blob, blob.size).IsSuccess());
    EXPECT_EQ(Stat("g").st_mode & 0777, 0640u);

    // A blob shorter than its counts: refused, nothing applied.
    ASSERT_EQ(::chmod(P("g").c_str(), 0600), 0);
    EXPECT_EQ(PutSecurity(u"g", blob, blob.size - 1).GetCode(), FileError::Corrupted);
    EXPECT_EQ(Stat("g").st_mode & 0777, 0600u);
    // A failed write is reported.
    EXPECT_EQ(PutSecurity(u"missing", blob, blob.size).GetCode(), FileError::NotFound);

    // An iterator at its end leaves the record untouched.
    std::unique_ptr<i_dir::iterator> list(m_dir->GetIterator());
    ASSERT_TRUE(list);
    while (!list->HasError()) list->Next();
    ioctl_get_security none;
    list->IOCTL(&none);
    EXPECT_EQ(none.blob, nullptr);
    EXPECT_EQ(none.size, 0u);
}

// The security of one owner's file written onto another owner's: the owner comes first, so
// the access list gives the saved owner what it gave it before.
TEST_F(LocalDirIoctlTest, SecurityOfOneOwnerOntoAnother) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    std::ofstream(P("theirs")) << "x";
    ASSERT_EQ(::chown(P("theirs").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(P("theirs").c_str(), 0640), 0);
    std::ofstream(P("mine")) << "y";
    ASSERT_EQ(::chmod(P("mine").c_str(), 0600), 0);

    const SecurityBlob blob = SecurityOf(u"theirs");
    ASSERT_NE(blob.data, nullptr);
    ASSERT_TRUE(PutSecurity(u"mine", blob, blob.size).IsSuccess());
    const struct stat st = Stat("mine");
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// "REPP" gives a link as the symbolic-link reparse data the backup writes for it; an entry that
// is no link, a missing one and a buffer too small give nothing.
TEST_F(LocalDirIoctlTest, ReparseDataOfALink) {
    ASSERT_EQ(::symlink("../elsewhere/target", P("link").c_str()), 0);
    std::ofstream(P("plain")) << "x";
    const std::vector<uint8_t> expected = EncodeSymlinkReparse("../elsewhere/target");
    std::vector<uint8_t> buffer(expected.size() + 16, 0xEE);
    ioctl_read_reparse_point r;
    r.name = u"link";
    r.buffer = buffer.data();
    r.size = static_cast<uint32_t>(buffer.size());
    m_dir->IOCTL(&r);
    ASSERT_TRUE(m_dir->TakeError().IsSuccess());
    ASSERT_EQ(r.bytesReturned, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    std::string target;
    EXPECT_TRUE(DecodeSymlinkReparse(buffer.data(), r.bytesReturned, target));
    EXPECT_EQ(target, "../elsewhere/target");

    // At the bound the data fits; one byte less is refused and nothing is written.
    r.size = static_cast<uint32_t>(expected.size());
    m_dir->IOCTL(&r);
    EXPECT_TRUE(m_dir->TakeError().IsSuccess());
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    r.size = static_cast<uint32_t>(expected.size() - 1);
    m_dir->IOCTL(&r);
    Common::Error e = m_dir->TakeError();
    EXPECT_EQ(e.GetCode(), FileError::Read);
    EXPECT_EQ(r.bytesReturned, 0u);
    EXPECT_EQ(buffer[0], 0xEE);

    r.size = static_cast<uint32_t>(buffer.size());
    r.name = u"plain";
    m_dir->IOCTL(&r);
    e = m_dir->TakeError();
    EXPECT_FALSE(e.IsSuccess());
    EXPECT_STREQ(e.GetString("function"), "FSCTL_GET_REPARSE_POINT");
    EXPECT_EQ(r.bytesReturned, 0u);
    r.name = u"missing";
    m_dir->IOCTL(&r);
    EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::NotFound);
}

// An entry's owner as its SID text, a link's own included.
TEST_F(LocalDirIoctlTest, OwnerAsSidText) {
    std::ofstream(P("f")) << "x";
    ASSERT_EQ(::symlink("f", P("l").c_str()), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown(P("l").c_str(), 1234, 5678), 0);
    }
    struct Row {
        const Common::WChar* name;
        std::string owner;
    } const rows[] = {{u"f", "S-1-22-1-" + std::to_string(::geteuid())},
                      {u"l", "S-1-22-1-" + std::to_string(root ? 1234 : ::geteuid())}};
    for (const Row& row : rows) {
        std::unique_ptr<i_dir::iterator> it(m_dir->GetIterator(row.name));
        ASSERT_TRUE(it);
        const Common::WChar* sid = it->OwnerSid();
        ASSERT_NE(sid, nullptr);
        EXPECT_EQ(WString(sid), W(row.owner));
        EXPECT_TRUE(it->TakeError().IsSuccess());
    }
    // An iterator past its end has no owner.
    std::unique_ptr<i_dir::iterator> it(m_dir->GetIterator(u"f"));
    it->Next();
    EXPECT_EQ(it->OwnerSid(), nullptr);
}

// The name a\b is one name here: backed up by its identifier and restored by its name, it stays apart
// from "b" in the folder "a".
TEST_F(LocalDirIoctlTest, BackslashNameIsOneEntry) {
    fs::create_directory(P("a"));
    std::ofstream(P("a/b")) << "in the folder";
    std::ofstream(P("a\\b")) << "one name";
    auto backup = [&](i_dir& dir, const Common::WChar* name, MemoryTarget& target) {
        std::unique_ptr<i_dir::iterator> it(dir.GetIterator(name));
        ASSERT_TRUE(it && !it->HasError());
        std::unique_ptr<file_identifier> id(it->GetIdentifier());
        ioctl_backup r;
        r.request.target = &target;
        r.identifier = id.get();
        dir.IOCTL(&r);
        ASSERT_TRUE(dir.TakeError().IsSuccess());
    };
    MemoryTarget single, nested;
    backup(*m_dir, u"a\\b", single);
    std::unique_ptr<rio_dir> folder(m_dir->OpenDir(u"a"));
    ASSERT_TRUE(folder);
    backup(*folder, u"b", nested);

    fs::create_directories(P("out/a"));
    for (const auto& [name, target] :
         {std::pair<const Common::WChar*, MemoryTarget*>{u"out/a\\b", &single}, {u"out/a/b", &nested}}) {
        MemorySource source(StreamsOf(*target), 5, 1);
        ioctl_restore r;
        r.request.source = &source;
        r.name = name;
        m_dir->IOCTL(&r);
        ASSERT_TRUE(m_dir->TakeError().IsSuccess());
    }
    auto text = [&](const std::string& rel) {
        std::ifstream in(P(rel));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    EXPECT_EQ(text("out/a\\b"), "one name");
    EXPECT_EQ(text("out/a/b"), "in the folder");
    EXPECT_EQ(text("a/b"), "in the folder");
    // Opened by name, the backslash name is the one entry too.
    std::unique_ptr<ri_file> f(m_dir->OpenI(u"a\\b", false));
    ASSERT_TRUE(f);
    char c = 0;
    f->Read(&c, 1);
    EXPECT_EQ(c, 'o');
}

TEST_F(LocalDirIoctlTest, BackupAndRestoreThroughTheDirectory) {
    // The directory is a folder inside the private one, so that whatever leaves it lands there.
    fs::create_directory(P("d"));
    std::unique_ptr<rio_dir> dir(m_root->OpenDir(NativeToWidePath(P("d")).c_str()));
    ASSERT_TRUE(dir);
    std::ofstream(P("d/f")) << "through the directory";
    MemoryTarget target;
    ioctl_backup backup;
    backup.request.target = &target;
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator(u"f"));
    ASSERT_TRUE(it);
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    backup.identifier = id.get();
    dir->IOCTL(&backup);
    ASSERT_TRUE(dir->TakeError().IsSuccess());

    fs::create_directory(P("d/out"));
    MemorySource source(StreamsOf(target), 7, 1);
    ioctl_restore restore;
    restore.request.source = &source;
    restore.name = u"out/copy";
    dir->IOCTL(&restore);
    ASSERT_TRUE(dir->TakeError().IsSuccess());
    std::ifstream in(P("d/out/copy"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "through the directory");

    // Names that leave the directory are refused before anything is read.
    const WString outside = NativeToWidePath(P("escape"));
    for (const Common::WChar* name : {u"../escape", outside.c_str(), u"out/../../escape"}) {
        MemorySource unused(StreamsOf(target), 7, 1);
        restore.request.source = &unused;
        restore.name = name;
        dir->IOCTL(&restore);
        EXPECT_EQ(dir->TakeError().GetCode(), FileError::Create);
        uint8_t kind = 0;
        std::unique_ptr<i_file> first(unused.NextStream(kind));
        EXPECT_EQ(kind, BackupStreamKind::Header);
    }
    EXPECT_FALSE(fs::exists(P("escape")));

    // The directory itself.
    MemoryTarget self;
    ioctl_backup whole;
    whole.request.target = &self;
    dir->IOCTL(&whole);
    ASSERT_TRUE(dir->TakeError().IsSuccess());
    uint32_t attributes = 0;
    std::memcpy(&attributes, self.streams[BackupStreamKind::Header].data(), 4);
    EXPECT_NE(attributes & FileAttribute::Directory, 0u);
}

} // namespace
