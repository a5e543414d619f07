// The local file system as file objects, checked against real system calls in a private folder.
#include "file/local_dir.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/catalogue.h"
#include "file/file_errors.h"
#include "file/file_utils.h"
#include "file/ioctl_codes.h"
#include "file/local_file.h"
#include "file/path_codec.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Common::WString;

WString W(const std::string& s) { return NativeToWidePath(s); }

// Works on a fresh private folder. Names given to m_dir are relative to that folder and wide; P()
// gives the same entry as a native path, so each result can be checked with a plain system call
// that does not pass through the code under test.
class LocalDirTest : public file_test::LocalFolderTest {
protected:
    LocalDirTest() : LocalFolderTest("kestrin-files") {}
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // text is in the file before the next line runs. An existing file is emptied first.
    void WriteText(const std::string& rel, const std::string& text) const { std::ofstream(P(rel)) << text; }
};

// errno of real calls -> file error, with the system error as reason.
TEST_F(LocalDirTest, SystemErrorsBecomeFileErrors) {
    fs::create_directory(P("full"));
    WriteText("full/f", "x");
    WriteText("file", "x");
    // The run member is a plain function pointer, so the row lambdas can capture nothing and get
    // the directory as their argument. The reason is the system error in HRESULT form, 0x80070000
    // plus the error number: error 2 becomes 0x80070002.
    struct Row {
        const char* what;
        void (*run)(rio_dir& d);
        uint32_t code;
        uint32_t reason;
    };
    // Each row is expected to fail and so to leave the folder as it was, which lets the rows share
    // one set of entries. An open that fails returns null, and deleting null does nothing; one
    // that succeeds against expectation is still released by the same delete.
    const Row rows[] = {
        {"missing file", [](rio_dir& d) { delete d.OpenI(u"nope", false); }, FileError::NotFound, 0x80070002},
        {"missing parent", [](rio_dir& d) { delete d.OpenI(u"no/such/file", false); },
         FileError::PathNotFound, 0x80070003},
        {"folder exists", [](rio_dir& d) { d.CreateDir(u"full", nullptr); }, FileError::AlreadyExists,
         0x800700B7},
        {"folder not empty", [](rio_dir& d) { d.RemoveDir(u"full"); }, FileError::Delete, 0x80070091},
        {"folder opened as a file", [](rio_dir& d) { delete d.OpenI(u"full", false); },
         FileError::AccessDenied, 0x80070005},
        {"folder removed as a file", [](rio_dir& d) { d.Remove(u"full"); }, FileError::AccessDenied,
         0x80070005},
        {"create below a file", [](rio_dir& d) { delete d.CreateIO(u"file/x", false, nullptr); },
         FileError::PathNotFound, 0x80070003},
        {"rename of a missing entry", [](rio_dir& d) { d.Rename(u"nope", u"other"); }, FileError::NotFound,
         0x80070002},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.run(*m_dir);
        // Taking the error, not just looking at it, keeps this row's failure from still standing
        // on the directory when the next row is checked.
        const Common::Error e = m_dir->TakeError();
        EXPECT_EQ(e.GetCode(), row.code);
        EXPECT_EQ(e.GetReason().GetNumber("code"), row.reason);
        EXPECT_NE(e.GetString("function"), nullptr);
        EXPECT_NE(e.GetWString("path"), nullptr);
    }

    // The superuser passes permission checks, so mode 0 would not stop it and the open would fail
    // for another reason. The mode is put back afterwards so that the folder can be entered again
    // when it is removed.
    if (::geteuid() != 0) {
        fs::create_directory(P("locked"));
        ::chmod(P("locked").c_str(), 0);
        delete m_dir->OpenI(u"locked/f", false);
        EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::AccessDenied);
        ::chmod(P("locked").c_str(), 0700);
    }

    // Across file systems (when the machine has a second one at hand).
    struct stat a, b;
    // A rename fails with the cross-device error only when the two device numbers differ, so the
    // step is left out when both paths are on one file system or the second is not writable. The
    // process id in the target name keeps parallel runs apart.
    if (::stat(m_path.c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev &&
        ::access("/dev/shm", W_OK) == 0) {
        const std::string target = "/dev/shm/kestrin-xdev-" + std::to_string(::getpid());
        m_dir->Rename(u"file", W(target).c_str());
        const Common::Error e = m_dir->TakeError();
        EXPECT_EQ(e.GetCode(), FileError::Rename);
        EXPECT_EQ(e.GetReason().GetNumber("code"), 0x80070011u);
        ::unlink(target.c_str());
    }
}

TEST_F(LocalDirTest, FileReadWriteSeekTruncate) {
    std::unique_ptr<rio_file> f(m_dir->CreateIO(u"data", false, nullptr));
    ASSERT_TRUE(f);
    EXPECT_FALSE(m_dir->HasError());
    struct stat st;
    ASSERT_EQ(::stat(P("data").c_str(), &st), 0);
    // A new file is for its owner alone. The usual umask of 022 takes nothing from 0600, so the
    // wider bits are missing because they were never asked for.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Without the close-on-exec flag, a program started by this process would inherit the open
    // file.
    EXPECT_NE(::fcntl(static_cast<win32_file*>(f.get())->Descriptor(), F_GETFD) & FD_CLOEXEC, 0);

    f->Write("0123456789", 10);
    // Seeks answer the new position: 10 bytes written, minus 4, is 6. The read that follows asks
    // for 10 bytes and gets the 4 that are left.
    EXPECT_EQ(f->SeekEnd(-4), 6);
    char buf[10] = {};
    uint64_t n = 0;
    f->Read(buf, 10, n);
    EXPECT_EQ(n, 4u);
    EXPECT_FALSE(f->HasError());
    f->Seek(6);
    // The same short read through the overload without a count. That one has no way to report 4 of
    // 10 bytes, so it sets EndOfFile, while the counting overload above leaves the file without an
    // error.
    f->Read(buf, 10);
    EXPECT_EQ(f->TakeError().GetCode(), FileError::EndOfFile);

    // Truncating to a larger size extends the file and keeps the position.
    f->Seek(3);
    f->Truncate(20);
    EXPECT_EQ(f->SeekRel(0), 3);
    EXPECT_EQ(f->Size(), 20u);
    EXPECT_EQ(f->SeekRel(0), 3) << "Size keeps the position";

    // A seek before the start fails; the seeks still work while the file holds the error.
    EXPECT_EQ(f->Seek(-5), 0);
    // The 0 answered by the failed seek looks like a position at the start, so only the held error
    // tells the two apart. LastError leaves it in place, which the next two steps depend on.
    EXPECT_EQ(f->LastError().GetCode(), FileError::Seek);
    EXPECT_EQ(f->Seek(2), 2);
    // While an error is held a read transfers nothing and moves nothing: the same read after
    // TakeError still finds the '2' at position 2.
    f->Read(buf, 1, n);
    EXPECT_EQ(n, 0u);
    f->TakeError();
    f->Read(buf, 1, n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], '2');

    // CreateIO empties an existing file.
    f.reset(m_dir->CreateIO(u"data", false, nullptr));
    // The file had been extended to 20 bytes, so a size of 0 can only come from the second
    // CreateIO.
    EXPECT_EQ(f->Size(), 0u);
}

// A read at a position moves nothing and sets nothing on the file: threads read one file side by
// side with it. Past the end it answers fewer bytes (none from the end on) and no failure; a
// descriptor that cannot be read at a position answers the failure and leaves the file clear.
TEST_F(LocalDirTest, ReadAtLeavesThePositionAndTheFileAlone) {
    std::unique_ptr<rio_file> f(m_dir->CreateIO(u"data", false, nullptr));
    ASSERT_TRUE(f);
    f->Write("0123456789", 10);
    f->Seek(2);
    ASSERT_TRUE(f->ReadsAt());
    struct Case {
        uint64_t Position, Size;
        std::string Expected;
    };
    // The file has 10 bytes, at positions 0 to 9. Four bytes from 7 would reach position 10, so
    // three come back; 10 is exactly the end, 11 is beyond it, and a size of 0 inside the file is
    // no failure either.
    const Case cases[] = {{0, 10, "0123456789"}, {7, 3, "789"}, {7, 4, "789"}, {9, 1, "9"},
                          {10, 1, ""},           {11, 4, ""},   {3, 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Position);
        char buffer[16] = {};
        // Starts at a count that no case returns, so the call has to set it even when it reads
        // nothing.
        uint64_t read = 99;
        EXPECT_TRUE(f->ReadAt(c.Position, buffer, c.Size, read).IsSuccess());
        EXPECT_EQ(std::string(buffer, read), c.Expected);
        // A relative seek by 0 reports the position without moving it; it must still be the 2 set
        // before the loop.
        EXPECT_EQ(f->SeekRel(0), 2);
        EXPECT_FALSE(f->HasError());
    }
    char buffer[4] = {};
    uint64_t read = 0;
    f->Read(buffer, 2, read);
    EXPECT_EQ(std::string(buffer, read), "23") << "the file's own reads go on from its position";

    // A folder's descriptor reads nothing (EISDIR, as ERROR_DIRECTORY).
    win32_file folder(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Opening a folder for reading succeeds on Linux, so the failure appears only at the read.
    // ReadAt returns it and does not store it on the object, and it resets the count to 0.
    // ERROR_DIRECTORY is 267, or 0x10B, which gives the reason 0x8007010B.
    read = 99;
    const Common::Error error = folder.ReadAt(0, buffer, sizeof buffer, read);
    EXPECT_EQ(error.GetCode(), FileError::Read);
    EXPECT_EQ(error.GetReason().GetNumber("code"), 0x8007010Bu);
    EXPECT_EQ(read, 0u);
    EXPECT_FALSE(folder.HasError());
}

// Each write to /dev/full fails with ENOSPC. The counting overload reports that as 0 bytes written
// and no error, so a caller has to compare the count; the overload without a count sets DiskFull.
TEST_F(LocalDirTest, FullDeviceWritesShortThenDiskFull) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::unique_ptr<ro_file> f(m_root->OpenO(u"/dev/full", false));
    ASSERT_TRUE(f);
    uint64_t n = 99;
    f->Write("abcd", 4, n);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(f->HasError());
    f->Write("abcd", 4);
    EXPECT_EQ(f->LastError().GetCode(), FileError::DiskFull);
}

// A plain open of a pipe waits until the other end is opened too, which never happens here. The
// open therefore runs on a second thread that can be given up on after ten seconds.
TEST_F(LocalDirTest, PipeGivenAsFileDoesNotHang) {
    ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
    for (int write = 0; write < 2; ++write) {
        SCOPED_TRACE(write ? "for writing" : "for reading");
        auto opened = std::async(std::launch::async, [&] {
            // The thread opens a directory object of its own, so the error it leaves is not shared
            // with the test's thread.
            std::unique_ptr<rio_dir> d(m_root->OpenDir(W(m_path).c_str()));
            file_object* f = write ? static_cast<file_object*>(d->OpenO(u"fifo", false))
                                   : static_cast<file_object*>(d->OpenI(u"fifo", false));
            delete f;
            return std::make_pair(f != nullptr, d->TakeError().GetCode());
        });
        if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Release the blocked open before failing.
            const int fd = ::open(P("fifo").c_str(), O_RDWR | O_NONBLOCK);
            // Opening the pipe for both reading and writing supplies whichever end the stuck
            // thread waits for. Without it the test would hang here anyway, because a future from
            // std::async waits for its thread when it is destroyed.
            ADD_FAILURE() << "opening a pipe blocked";
            opened.wait();
            ::close(fd);
            continue;
        }
        const auto [ok, code] = opened.get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(code, FileError::NotSupported);
    }
}

// The same file is opened twice so that the two objects can compete. Ordinary fcntl record locks
// of one process never conflict with each other, so these checks pass only when a lock belongs to
// the open file and not to the process.
TEST_F(LocalDirTest, ByteRangeLocks) {
    WriteText("locked", "0123456789");
    std::unique_ptr<rio_file> a(m_dir->OpenIO(u"locked", false));
    std::unique_ptr<rio_file> b(m_dir->OpenIO(u"locked", false));
    ASSERT_TRUE(a && b);
    // The arguments are offset, length and whether to wait. Bytes 0 to 4 are locked here; the
    // shared request for 2 to 3 overlaps them and is refused at once, while 5 to 9 only touches
    // them and is granted.
    a->LockExclusive(0, 5, false);
    ASSERT_FALSE(a->HasError());
    b->LockShared(2, 2, false);
    EXPECT_EQ(b->TakeError().GetCode(), FileError::LockFailed);
    b->LockExclusive(5, 5, false);
    EXPECT_FALSE(b->HasError()) << "ranges that do not overlap";

    auto waited = std::async(std::launch::async, [&] {
        // With waiting on, the call blocks for as long as the other object holds bytes 0 to 4.
        // Until the result is fetched, only this thread touches b, and the test's thread touches
        // only a.
        b->LockShared(0, 5, true);
        return b->TakeError().GetCode();
    });
    // A timeout means the lock has not been granted yet. A thread that is slow to start gives the
    // same answer, so a busy machine cannot make this check fail.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    a->Unlock(0, 5);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waited.get(), 0u);
}

TEST_F(LocalDirTest, IteratorTypesAndFacts) {
    fs::create_directory(P("outside"));
    WriteText("file", "12345");
    WriteText(".hidden", "");
    fs::create_directory(P("sub"));
    fs::create_directory_symlink(P("outside"), P("dirlink"));
    fs::create_symlink(P("file"), P("filelink"));
    fs::create_symlink(P("missing"), P("dangling"));
    timespec times[2] = {{1000, 0}, {1600000000, 500000000}};
    // The times are set after the text is written, since writing would move the modification time
    // again. The iterator gives milliseconds: 1000 s becomes 1000000, and 1600000000 s plus
    // 500000000 ns becomes 1600000000500.
    ASSERT_EQ(::utimensat(AT_FDCWD, P("file").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    struct stat st;
    ASSERT_EQ(::lstat(P("file").c_str(), &st), 0);

    std::map<WString, uint32_t> types;
    std::unique_ptr<i_dir::iterator> it(m_dir->GetIterator());
    ASSERT_TRUE(it);
    EXPECT_FALSE(m_dir->HasError());
    // A new iterator already stands on its first entry, so the name is read before Next. Folders
    // are listed in no fixed order, so the types are gathered in a map and compared as a whole.
    for (; !it->HasError(); it->Next()) {
        const WString name = it->FileName();
        types[name] = it->FileType();
        if (name == u"file") {
            EXPECT_EQ(it->Size(), 5u);
            EXPECT_EQ(it->InodeId(), st.st_ino);
            EXPECT_EQ(it->ModifyTime(), 1600000000500LL);
            EXPECT_EQ(it->AccessTime(), 1000000LL);
            EXPECT_EQ(it->HardlinkCount(), 1u);
            EXPECT_FALSE(it->IsHidden());
        }
        if (name == u".hidden") {
            EXPECT_TRUE(it->IsHidden());
        }
        if (name == u"dirlink") {
            EXPECT_EQ(WString(it->SymbolicLinkTarget()), W(P("outside")));
        }
        if (name == u"sub") {
            EXPECT_EQ(it->SymbolicLinkTarget(), nullptr);
        }
    }
    // The loop stops at any error, so this check is what shows that the listing ran to its end and
    // did not break off.
    EXPECT_EQ(it->LastError().GetCode(), FileError::EndOfFile);
    // A link is typed by what it leads to: one to a folder is a DirectorySymLink, and one to a
    // file or to nothing is a FileLink. The entries "." and ".." must not appear.
    const std::map<WString, uint32_t> expected = {
        {u"outside", file_type::Directory},
        {u"file", file_type::File},
        {u".hidden", file_type::File},
        {u"sub", file_type::Directory},
        {u"dirlink", file_type::DirectorySymLink},
        {u"filelink", file_type::FileLink},
        {u"dangling", file_type::FileLink},
    };
    EXPECT_EQ(types, expected);

    // An empty folder: the iterator is already at its end, the directory holds success.
    std::unique_ptr<rio_dir> sub(m_dir->OpenDir(u"sub"));
    std::unique_ptr<i_dir::iterator> empty(sub->GetIterator());
    // An empty folder still gives an iterator, whose error says it is at the end. A null result is
    // kept for failures, as with the missing name below.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->LastError().GetCode(), FileError::EndOfFile);
    EXPECT_EQ(empty->FileName(), nullptr);
    EXPECT_FALSE(sub->HasError());

    // One named entry; a missing one; names that cannot be one entry.
    std::unique_ptr<i_dir::iterator> one(m_dir->GetIterator(u"file"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->Size(), 5u);
    one->Next();
    EXPECT_EQ(one->LastError().GetCode(), FileError::EndOfFile);
    EXPECT_EQ(m_dir->GetIterator(u"missing"), nullptr);
    EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::NotFound);
    // These names are refused with Open, not NotFound, so a caller can tell a name that can never
    // be a single entry from one that is merely absent.
    for (const char16_t* bad : {u"..", u"a/b", u""}) {
        EXPECT_EQ(m_dir->GetIterator(bad), nullptr);
        EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::Open);
    }

    // The directory's own entry; a folder that does not exist (its parent does).
    std::unique_ptr<i_dir::iterator> self(sub->GetSelfIterator());
    ASSERT_TRUE(self);
    EXPECT_EQ(WString(self->FileName()), u"sub");
    EXPECT_EQ(self->FileType(), file_type::Directory);
    std::unique_ptr<rio_dir> ghost(m_dir->OpenDir(u"ghost"));
    // Opening a directory does not require it to exist; the absence shows at the first operation
    // that needs the folder. Code that wants to know beforehand has to ask, for instance through
    // the self iterator.
    ASSERT_TRUE(ghost);
    EXPECT_FALSE(m_dir->HasError());
    EXPECT_EQ(ghost->GetSelfIterator(), nullptr);
    EXPECT_EQ(ghost->TakeError().GetCode(), FileError::NotFound);
}

TEST_F(LocalDirTest, NamesThatAreNotUtf8CanBeListedAndRemoved) {
    // The bytes FF and FE occur in no UTF-8 text, so the file is created by a direct system call
    // with its raw name.
    const std::string raw = P("bad\xff\xfe");
    const int fd = ::open(raw.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::unique_ptr<i_dir::iterator> it(m_dir->GetIterator());
    ASSERT_TRUE(it && !it->HasError());
    // It is the only entry of the fresh folder, so the first name is the right one. The copy stays
    // usable after the iterator is gone.
    const WString listed = it->FileName();
    it.reset();
    // Removal works only if the listed wide name turns back into exactly the same bytes; a
    // replacement character in it would name another file.
    m_dir->Remove(listed.c_str());
    EXPECT_FALSE(m_dir->HasError());
    EXPECT_NE(::access(raw.c_str(), F_OK), 0);
}

TEST_F(LocalDirTest, CurrentDirIsCapturedOnce) {
    std::unique_ptr<rio_dir> first = CreateCurrentDir();
    ASSERT_TRUE(first);
    const WString path = first->GetPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), u'/');
    const std::string before = fs::current_path().string();
    // The working directory belongs to the whole process, so it is put back at the end. Otherwise
    // later tests would start from a folder that is about to be removed.
    ASSERT_EQ(::chdir(m_path.c_str()), 0);
    std::unique_ptr<rio_dir> second = CreateCurrentDir();
    // The second object still has the path found by the first call, although the process has moved
    // in between.
    EXPECT_EQ(WString(second->GetPath()), path);
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

// Works on text alone and needs no folder. The base ends in a slash and so does each result; a
// name that starts with a slash replaces the base. Empty parts and "." drop out, and ".." removes
// one part but stops at the root: from "/data/", "../../.." reaches "/" at its first step and
// stays there.
TEST(ComposePath, Table) {
    const struct {
        const char16_t* base;
        const char16_t* name;
        const char16_t* result; // null: fails
    } rows[] = {
        {u"/data/", u"a/b", u"/data/a/b/"},
        {u"/data/", u"a\\b", u"/data/a\\b/"}, // a backslash is part of the name
        {u"/data/", u"../x", u"/x/"},
        {u"/data/", u"/x", u"/x/"},
        {u"/data/", u"a/./b//c", u"/data/a/b/c/"},
        {u"/data/", u"..", u"/"},
        {u"/data/", u"../../..", u"/"},
        {u"/data/", u".", u"/data/"},
        {u"/data/", u"C:x", u"/data/C:x/"},
        {u"", u"/etc", u"/etc/"},
        {u"", u"etc", nullptr},
        {u"/data/", u"", nullptr},
    };
    for (const auto& row : rows) {
        WString out;
        const bool ok = ComposePath(row.base, row.name, out);
        EXPECT_EQ(ok, row.result != nullptr) << std::string(out.begin(), out.end());
        if (row.result) {
            EXPECT_EQ(out, WString(row.result));
        }
    }
    WString out;
    // The limit of 255 applies to a single name and counts its UTF-8 bytes, not its characters.
    EXPECT_TRUE(ComposePath(u"/d/", WString(255, u'a'), out));
    EXPECT_FALSE(ComposePath(u"/d/", WString(256, u'a'), out));
    // 128 two-byte characters are 256 bytes.
    EXPECT_FALSE(ComposePath(u"/d/", WString(128, u'\u00e9'), out));
    // A high surrogate without its partner is only half a character and has no UTF-8 form, so the
    // name is refused.
    EXPECT_FALSE(ComposePath(u"/d/", WString(1, static_cast<char16_t>(0xD800)), out));
}

TEST_F(LocalDirTest, RelationsAndPathCursor) {
    // Neither "a/b" nor "../elsewhere" is created: relations are worked out from the paths,
    // without the folders having to exist.
    std::unique_ptr<rio_dir> inner(m_dir->OpenDir(u"a/b"));
    std::unique_ptr<rio_dir> same(m_dir->OpenDir(u"."));
    std::unique_ptr<rio_dir> other(m_dir->OpenDir(u"../elsewhere"));
    // The answer is 1 when the argument lies below this directory, 0 when both are the same, and 2
    // otherwise, null included. It is not symmetric: a parent seen from its child gives 2.
    EXPECT_EQ(m_dir->GetRelation(inner.get()), 1);
    EXPECT_EQ(m_dir->GetRelation(same.get()), 0);
    EXPECT_EQ(m_dir->GetRelation(other.get()), 2);
    EXPECT_EQ(m_dir->GetRelation(nullptr), 2);
    EXPECT_EQ(inner->GetRelation(m_dir.get()), 2);
    EXPECT_EQ(m_root->GetRelation(inner.get()), 1);

    const WString text = u"a/b/c.txt";
    const char16_t* cursor = text.c_str();
    // The returned directory covers everything before the last name, and the cursor moves forward
    // to that name. It still points into the caller's text, which must therefore outlive it.
    // Without a slash the cursor keeps its address and the directory itself is returned.
    std::unique_ptr<rio_dir> ofPath(m_dir->OpenDirOfPath(&cursor));
    ASSERT_TRUE(ofPath);
    EXPECT_EQ(WString(cursor), u"c.txt");
    EXPECT_EQ(WString(ofPath->GetPath()), WString(inner->GetPath()));
    const char16_t* plain = u"c.txt";
    cursor = plain;
    std::unique_ptr<rio_dir> itself(m_dir->OpenDirOfPath(&cursor));
    EXPECT_EQ(cursor, plain);
    EXPECT_EQ(WString(itself->GetPath()), WString(m_dir->GetPath()));
}

TEST_F(LocalDirTest, SpecialFolders) {
    const char* saved = std::getenv("TMPDIR");
    // Changing the variable may invalidate the pointer that getenv returned, so the value is
    // copied first. Afterwards the pointer only tells whether the variable was set, so that an
    // unset one is not restored as an empty one.
    const std::string keep = saved ? saved : "";
    ::setenv("TMPDIR", m_path.c_str(), 1);
    std::unique_ptr<rio_dir> tmp(m_dir->OpenSpecialDir(file_type::Temporary));
    ASSERT_TRUE(tmp);
    EXPECT_EQ(WString(tmp->GetPath()), W(m_path + "/"));
    ::setenv("TMPDIR", "relative", 1);
    tmp.reset(m_dir->OpenSpecialDir(file_type::Temporary));
    // A relative value could mean a different folder after each change of the working directory;
    // it is passed over and /tmp is used.
    EXPECT_EQ(WString(tmp->GetPath()), u"/tmp/");
    if (saved)
        ::setenv("TMPDIR", keep.c_str(), 1);
    else
        ::unsetenv("TMPDIR");

    std::unique_ptr<rio_dir> common(m_dir->OpenSpecialDir(file_type::CommonAppData));
    ASSERT_TRUE(common);
    EXPECT_EQ(WString(common->GetPath()), u"/var/lib/");
    std::unique_ptr<rio_dir> computer(m_dir->OpenSpecialDir(file_type::Computer));
    ASSERT_TRUE(computer);
    // The top level has an empty path, the base from which only absolute names can be composed.
    EXPECT_EQ(WString(computer->GetPath()), u"");
    EXPECT_EQ(m_dir->OpenSpecialDir(file_type::Network), nullptr);
    EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::NotSupported);
}

TEST_F(LocalDirTest, RemoveDirRecursiveNeverLeavesTheTree) {
    fs::create_directories(P("outside/deep"));
    WriteText("outside/keep.txt", "keep");
    WriteText("outside/deep/keep2.txt", "keep");
    fs::create_directories(P("tree/a/b"));
    WriteText("tree/f1", "1");
    WriteText("tree/a/f2", "2");
    WriteText("tree/a/b/f3", "3");
    // Links to a folder, to a file and to nothing sit at different depths. Following the first
    // would delete the files under "outside", which are checked afterwards.
    fs::create_directory_symlink(P("outside"), P("tree/a/link-to-outside"));
    fs::create_symlink(P("outside/keep.txt"), P("tree/link-to-file"));
    fs::create_symlink(P("nowhere"), P("tree/a/b/dangling"));

    std::unique_ptr<rio_dir> tree(m_dir->OpenDir(u"tree"));
    EXPECT_TRUE(RemoveDirRecursive(tree.get(), false).IsSuccess());
    // symlink_status looks at the entry itself and not through it, so the check cannot be misled
    // by a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(P("tree"))));
    EXPECT_TRUE(fs::exists(P("outside/keep.txt")));
    EXPECT_TRUE(fs::exists(P("outside/deep/keep2.txt")));

    // keep-root: the folder stays, empty.
    fs::create_directories(P("kept/sub"));
    WriteText("kept/sub/f", "x");
    std::unique_ptr<rio_dir> kept(m_dir->OpenDir(u"kept"));
    EXPECT_TRUE(RemoveDirRecursive(kept.get(), true).IsSuccess());
    EXPECT_TRUE(fs::is_directory(P("kept")));
    EXPECT_TRUE(fs::is_empty(P("kept")));

    // A root that is itself a link to a folder: only the link goes.
    fs::create_directory_symlink(P("outside"), P("rootlink"));
    std::unique_ptr<rio_dir> rootLink(m_dir->OpenDir(u"rootlink"));
    // A directory's path ends in a slash, and the system follows a link that is named with one.
    // The link is removed here and the folder behind it keeps its files, so the root has to be
    // examined without that slash.
    EXPECT_TRUE(RemoveDirRecursive(rootLink.get(), false).IsSuccess());
    EXPECT_FALSE(fs::exists(fs::symlink_status(P("rootlink"))));
    EXPECT_TRUE(fs::exists(P("outside/deep/keep2.txt")));

    // A missing folder answers its failure.
    std::unique_ptr<rio_dir> ghost(m_dir->OpenDir(u"ghost"));
    EXPECT_FALSE(RemoveDirRecursive(ghost.get(), true).IsSuccess());
}

TEST_F(LocalDirTest, CreateDirRecursive) {
    std::unique_ptr<rio_dir> deep(m_dir->OpenDir(u"a/b/c"));
    EXPECT_TRUE(CreateDirRecursive(deep.get()).IsSuccess());
    EXPECT_TRUE(fs::is_directory(P("a/b/c")));
    struct stat st;
    ASSERT_EQ(::stat(P("a/b").c_str(), &st), 0);
    // Parents made on the way are private to their owner as well, not just the last folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing folder counts as success here, unlike with CreateDir, so the call can be
    // repeated. That holds for folders only: a file at the target gives AlreadyExists below.
    EXPECT_TRUE(CreateDirRecursive(deep.get()).IsSuccess()) << "an existing folder";

    // A file in the way of a parent, and a file at the target itself.
    WriteText("blocker", "x");
    std::unique_ptr<rio_dir> blocked(m_dir->OpenDir(u"blocker/x/y"));
    const Common::Error e = CreateDirRecursive(blocked.get());
    EXPECT_FALSE(e.IsSuccess());
    EXPECT_FALSE(fs::exists(P("blocker/x")));
    std::unique_ptr<rio_dir> isFile(m_dir->OpenDir(u"blocker"));
    EXPECT_EQ(CreateDirRecursive(isFile.get()).GetCode(), FileError::AlreadyExists);
}

TEST_F(LocalDirTest, VolumeQueries) {
    uint64_t total = 0, free = 0, avail = 0;
    m_dir->GetDriveSize(total, free, avail);
    ASSERT_FALSE(m_dir->HasError());
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(m_path.c_str(), &vfs), 0);
    // The block count is in units of f_frsize; f_bsize may be a different size. The cast makes the
    // product 64 bits wide.
    EXPECT_EQ(total, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    // Other programs can change the free space between the two queries, so only its upper bound is
    // checked and not its value.
    EXPECT_GE(total, free);
    const uint32_t type = m_dir->GetDriveType();
    // The two bounds work because the drive types are numbered in one run from RemovableDrive to
    // UnknownDrive.
    EXPECT_GE(type, file_type::RemovableDrive);
    EXPECT_LE(type, file_type::UnknownDrive);

    // Not a mount point: no label, an empty buffer.
    Common::WChar label[8] = {u'x'};
    // The buffer starts with a letter in it, so an empty string afterwards shows that the failing
    // call cleared it.
    m_dir->GetVolumeLabel(label, 8);
    EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::Read);
    EXPECT_EQ(label[0], 0);
}

TEST_F(LocalDirTest, ControlCodes) {
    ioctl_get_system_path path;
    m_dir->IOCTL(&path);
    EXPECT_FALSE(m_dir->HasError());
    EXPECT_EQ(path.path, m_dir->GetPath());

    ioctl_set_credentials logon;
    logon.user = u"DOMAIN\\user";
    logon.password = u"secret";
    m_dir->IOCTL(&logon);
    EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::NotSupported);

    WriteText("f", "0123456789");
    ioctl_open_for_backup backup;
    backup.name = u"f";
    m_dir->IOCTL(&backup);
    ASSERT_NE(backup.file, nullptr);
    char c = 0;
    backup.file->Read(&c, 1);
    EXPECT_EQ(c, '0');
    // The file opened by the control code belongs to the caller, who has to delete it.
    delete backup.file;

    std::unique_ptr<rio_file> f(m_dir->OpenIO(u"f", false));
    ioctl_set_file_times times;
    times.modifyTime = 1500000000123LL;
    f->IOCTL(&times);
    EXPECT_FALSE(f->HasError());
    struct stat st;
    ASSERT_EQ(::stat(P("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    // This record is one for directories; a file does not know its code and refuses it.
    ioctl_set_credentials wrong;
    f->IOCTL(&wrong);
    EXPECT_EQ(f->TakeError().GetCode(), FileError::NotSupported);
    // No record is no command: not supported either, never a silent success.
    f->IOCTL(nullptr);
    EXPECT_EQ(f->TakeError().GetCode(), FileError::NotSupported);
}

// "ALCM" lists what SEEK_DATA and SEEK_HOLE report: the data of a sparse file, cut to the window
// asked for; a window that is not one is refused and answers no block.
TEST_F(LocalDirTest, AllocationMapOfASparseFile) {
    const int fd = ::open(P("sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const off_t block = 1 << 20;
    // Four bytes each at 0, 3 and 6 MiB, with the size then set to 8 MiB, leave gaps far larger
    // than a usual file system block, including one at the end.
    for (off_t at : {off_t{0}, 3 * block, 6 * block}) ASSERT_EQ(::pwrite(fd, "data", 4, at), 4);
    ASSERT_EQ(::ftruncate(fd, 8 * block), 0);
    ::close(fd);
    std::unique_ptr<rio_file> f(m_dir->OpenIO(u"sparse", false));
    ASSERT_TRUE(f);
    const int own = static_cast<win32_file*>(f.get())->Descriptor();
    // What the file system reports, from the start to the end.
    std::vector<std::pair<int64_t, int64_t>> expected;
    for (off_t at = 0;;) {
        // SEEK_DATA finds the next data at or after the position and fails when only a hole is
        // left, which ends the loop. SEEK_HOLE then finds the end of that data; the end of the
        // file counts as a hole, so it has an answer. With blocks of 4096 bytes the first pair is
        // 0 and 4096, and the search goes on from 4096.
        const off_t data = ::lseek(own, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = ::lseek(own, data, SEEK_HOLE);
        expected.emplace_back(data, hole - data);
        at = hole;
    }
    // A file system without holes reports the whole file as one range, and the window checks below
    // need a second one.
    if (expected.size() < 2) GTEST_SKIP() << "the file system keeps no holes";

    ioctl_allocation_map all;
    all.length = 8 * block;
    f->IOCTL(&all);
    ASSERT_TRUE(f->TakeError().IsSuccess());
    ASSERT_NE(all.ranges, nullptr);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (uint64_t i = 0; i < all.ranges->count; ++i)
        got.emplace_back(all.ranges->Ranges()[i].offset, all.ranges->Ranges()[i].length);
    EXPECT_EQ(got, expected);
    // The control code allocates the map and the caller frees it with this function.
    FreeAllocationMap(all.ranges);

    // A window inside the second range: that range cut to it.
    ioctl_allocation_map window;
    // Starting one byte into the range and taking two bytes leaves data on both sides, so the cut
    // is tested at the start and at the end.
    window.start = expected[1].first + 1;
    window.length = 2;
    f->IOCTL(&window);
    ASSERT_NE(window.ranges, nullptr);
    ASSERT_EQ(window.ranges->count, 1u);
    EXPECT_EQ(window.ranges->Ranges()[0].offset, window.start);
    EXPECT_EQ(window.ranges->Ranges()[0].length, 2);
    FreeAllocationMap(window.ranges);
    // A window of holes only, and one past the end: no range.
    for (int64_t start : {int64_t{block}, int64_t{9 * block}}) {
        // 1 MiB lies in the gap between the data at 0 and at 3 MiB, and 9 MiB lies beyond the 8
        // MiB end. Both give a map with a count of 0, which still has to be freed; a null map
        // means that the window was refused.
        ioctl_allocation_map none;
        none.start = start;
        none.length = block;
        f->IOCTL(&none);
        ASSERT_NE(none.ranges, nullptr);
        EXPECT_EQ(none.ranges->count, 0u);
        FreeAllocationMap(none.ranges);
    }
    // A negative window.
    ioctl_allocation_map negative;
    negative.start = -1;
    negative.length = block;
    f->IOCTL(&negative);
    EXPECT_EQ(negative.ranges, nullptr);
    const Common::Error e = f->TakeError();
    EXPECT_FALSE(e.IsSuccess());
    EXPECT_STREQ(e.GetString("function"), "FSCTL_QUERY_ALLOCATED_RANGES");
}

// A file's own "CMPR" sets the file system's compression flag of the file, or says that the file
// system has none and changes nothing.
TEST_F(LocalDirTest, CompressionOfAFile) {
    WriteText("c", "compress me");
    std::unique_ptr<rio_file> f(m_dir->OpenIO(u"c", false));
    ASSERT_TRUE(f);
    const int fd = static_cast<win32_file*>(f.get())->Descriptor();
    int before = 0;
    // Some file systems do not answer this query at all, so whether it worked is kept along with
    // the flags; on failure they are compared only if they could be read.
    const bool flags = ::ioctl(fd, FS_IOC_GETFLAGS, &before) == 0;
    ioctl_compress_file on;
    on.compress = 1;
    f->IOCTL(&on);
    const Common::Error e = f->TakeError();
    int after = 0;
    if (e.IsSuccess()) {
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &after), 0);
        EXPECT_NE(after & FS_COMPR_FL, 0);
        ioctl_compress_file off;
        // The record is sent as constructed: its default is to switch compression off.
        f->IOCTL(&off);
        EXPECT_TRUE(f->TakeError().IsSuccess());
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &after), 0);
        EXPECT_EQ(after & FS_COMPR_FL, 0);
    } else {
        EXPECT_EQ(e.GetCode(), FileError::NotSupported);
        EXPECT_STREQ(e.GetString("function"), "FSCTL_SET_COMPRESSION");
        EXPECT_TRUE(!flags || (::ioctl(fd, FS_IOC_GETFLAGS, &after) == 0 && after == before));
    }
    char text[16] = {};
    // The text must read back the same whether the flag was set and cleared again or refused.
    f->Seek(0);
    uint64_t read = 0;
    f->Read(text, sizeof text, read);
    EXPECT_EQ(std::string(text, read), "compress me");
}

TEST_F(LocalDirTest, RenameLinksAndPermissions) {
    WriteText("a", "x");
    m_dir->Rename(u"a", u"b");
    EXPECT_FALSE(m_dir->HasError());
    EXPECT_TRUE(fs::exists(P("b")));
    fs::create_directory(P("d"));
    // The refused rename leaves "b" where it was, and the steps below go on using it.
    m_dir->Rename(u"b", u"d");
    EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::AccessDenied) << "a folder is never replaced";

    // The new name comes first and the existing entry second, in the symbolic link call as well.
    m_dir->CreateHardLink(u"hard", u"b");
    EXPECT_FALSE(m_dir->HasError());
    m_dir->CreateSymLink(u"soft", u"d");
    EXPECT_FALSE(m_dir->HasError());
    // The link holds the full path composed from the directory and "d", not the relative name that
    // was passed.
    EXPECT_EQ(fs::read_symlink(P("soft")).string(), P("d"));
    m_dir->CreateSymLink(u"soft", u"d");
    EXPECT_EQ(m_dir->TakeError().GetCode(), FileError::AlreadyExists);

    m_dir->SetUnixPermissions(u"b", 0700);
    EXPECT_FALSE(m_dir->HasError());
    struct stat st;
    ASSERT_EQ(::stat(P("b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
