// The storage directory object and its cursors over the in-memory stand-in.
#include "storage/dir.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "file/file_errors.h"
#include "support/root_fixture.h"

namespace {

using StorageFake::Failure;
using StorageFake::RootFixture;
using Vaultix::File::Dir;

using StorageDir = RootFixture;

// A directory with nothing in it still gives a cursor, not null, and the directory object itself
// reports no error: the end of data is kept as the cursor's own last error. Callers therefore have
// to tell a null cursor (the listing failed) from one that starts at EndOfFile (nothing to list).
TEST_F(StorageDir, AnEmptyDirectoryListsAsACursorAlreadyAtItsEnd) {
    std::unique_ptr<i_dir::iterator> it(root->GetIterator());
    ASSERT_NE(it, nullptr);
    EXPECT_FALSE(root->HasError());
    EXPECT_EQ(it->LastError().GetCode(), FileError::EndOfFile);
    // Moving an ended cursor on is allowed and leaves EndOfFile in place.
    it->Next();
    EXPECT_EQ(it->LastError().GetCode(), FileError::EndOfFile);
    // The listing handle was closed at once.
    EXPECT_EQ(fake.Calls("find_close"), 1);
    EXPECT_EQ(fake.LiveFinds(), 0);
}

// The listing covers one level: "/1/inner" is there to show that a child's content stays out. The
// cursor starts on its first entry, so a caller reads first and calls Next afterwards.
TEST_F(StorageDir, AListingOfSeveralEntries) {
    fake.AddDir("/1");
    // One millisecond is 100000 units of 10 ns, so 199999 units are 1.99999 ms. Rounding would
    // give 2, truncation gives the 1 checked below.
    fake.AddFile("/TESTDATA.DAT", std::string(12, 'x'), 0, 199999);
    fake.AddFile("/1/inner", "not listed");
    std::unique_ptr<i_dir::iterator> it(root->GetIterator());
    ASSERT_NE(it, nullptr);
    ASSERT_FALSE(it->HasError());
    // The first entry is readable without a Next.
    EXPECT_EQ(std::u16string(it->FileName()), u"1");
    EXPECT_EQ(it->FileType(), file_type::Directory);
    it->Next();
    ASSERT_FALSE(it->HasError());
    EXPECT_EQ(std::u16string(it->FileName()), u"TESTDATA.DAT");
    EXPECT_EQ(it->FileType(), file_type::File);
    EXPECT_EQ(it->Size(), 12u);
    // 199999 units of 10 ns, truncated to whole milliseconds.
    EXPECT_EQ(it->ModifyTime(), 1);
    // Taken while the cursor stands on an entry, since an ended cursor has none to give. The
    // identifier lives to the end of the test, so the record count of 0 at the end also shows that
    // it holds no reference to the directory record.
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    ASSERT_NE(id, nullptr);
    it->Next();
    EXPECT_EQ(it->LastError().GetCode(), FileError::EndOfFile);
    // Every accessor of an ended cursor answers null or 0; further Next calls change nothing.
    EXPECT_EQ(it->FileName(), nullptr);
    EXPECT_EQ(it->Size(), 0u);
    EXPECT_EQ(it->FileType(), 0u);
    EXPECT_EQ(it->ModifyTime(), 0);
    EXPECT_EQ(it->GetIdentifier(), nullptr);
    // The count is taken after the end was reached; an equal count after another Next shows that
    // an ended cursor no longer reaches the storage calls.
    const int calls = fake.TotalCalls();
    it->Next();
    EXPECT_EQ(fake.TotalCalls(), calls);
    EXPECT_EQ(it->LastError().GetCode(), FileError::EndOfFile);
    // The cursor keeps its directory record until it ends.
    root.reset();
    // The cursor has already run to its end here and the directory object is gone, yet one record
    // lives on. The reference goes back when the cursor is destroyed, not when the listing runs
    // out.
    EXPECT_EQ(fake.LiveDirRecords(), 1);
    it.reset();
    EXPECT_EQ(fake.LiveDirRecords(), 0);
}

TEST_F(StorageDir, AFailingListingAnswersNullWithTheReadError) {
    fake.Fail("find_first", Failure{-6});
    EXPECT_EQ(root->GetIterator(), nullptr);
    // The codes run from the outermost error inwards. The failure number appears negated in the
    // low digits: -6 becomes 0x29B0006. Nothing stands above the directory's own 0x20303E8 for
    // this failure, whereas -8 below gets 0x40011 on top.
    EXPECT_EQ(Codes(root->LastError()), (std::vector<uint32_t>{0x20303E8, 0x29B0006, 0x29B0006}));
    EXPECT_STREQ(root->LastError().GetString("fesAddress"), "fes.example:443");
    EXPECT_STREQ(root->LastError().GetFieldNames(), "fesAddress,$module");
    EXPECT_EQ(root->LastError().GetText(), u"Failed to read directory.");

    // A classified failure keeps the file-library code on top.
    fake.Fail("find_first", Failure{-8});
    EXPECT_EQ(root->GetIterator(), nullptr);
    EXPECT_EQ(Codes(root->LastError()), (std::vector<uint32_t>{0x40011, 0x20303E8, 0x29B0008, 0x29B0008}));
}

TEST_F(StorageDir, AFailingNextEndsTheCursorWithTheConvertedError) {
    fake.AddFile("/a");
    fake.AddFile("/b");
    std::unique_ptr<i_dir::iterator> it(root->GetIterator());
    ASSERT_NE(it, nullptr);
    // Set only after the cursor exists, so the first entry was read normally and just the step to
    // "/b" fails. Here -11 becomes 0x29B000B under 0x40016, without the 0x20303E8 that a failing
    // GetIterator adds.
    fake.Fail("find_next", Failure{-11});
    it->Next();
    EXPECT_EQ(Codes(it->LastError()), (std::vector<uint32_t>{0x40016, 0x29B000B, 0x29B000B}));
    // A failed step ends the cursor: the entry it stood on before is no longer readable.
    EXPECT_EQ(it->FileName(), nullptr);
}

// A cursor made by name stands on that single entry, and its next step is the end, whatever else
// the directory holds.
TEST_F(StorageDir, TheIteratorByNameAndItsIdentifier) {
    fake.AddDir("/1");
    fake.AddFile("/1/TESTDATA.DAT", "abc", 1);
    std::unique_ptr<rio_dir> one(root->OpenDir(u"1"));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(std::u16string(one->GetPath()), u"/1/");
    std::unique_ptr<i_dir::iterator> it(one->GetIterator(u"TESTDATA.DAT"));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(std::u16string(it->FileName()), u"TESTDATA.DAT");
    EXPECT_EQ(it->Size(), 3u);
    Vaultix::File::ioctl_is_flagged flagged{Vaultix::File::kIoctlIsFlagged, 7};
    it->IOCTL(&flagged);
    EXPECT_EQ(flagged.answer, 1u);
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    ASSERT_NE(id, nullptr);
    // The identifier names the full storage path and opens from any directory object.
    std::unique_ptr<rio_file> file(root->OpenIO(id.get(), true));
    // The identifier came from the "/1/" object but is opened through the root. With the bare name
    // alone the root would look for "/TESTDATA.DAT", which does not exist.
    ASSERT_NE(file, nullptr) << Common::FormatErrorUtf8(root->LastError());
    it->Next();
    EXPECT_EQ(it->LastError().GetCode(), FileError::EndOfFile);
}

TEST_F(StorageDir, AMissingEntryAnswersNullUntilALaterOperationClearsTheError) {
    fake.AddDir("/1");
    std::unique_ptr<rio_dir> one(root->OpenDir(u"1"));
    ASSERT_NE(one, nullptr);
    // Null comes with the reason in the directory's last error, not in a cursor. It has to be read
    // before the next operation on the same object, as the successful CreateIO below wipes it.
    EXPECT_EQ(one->GetIterator(u"TESTDATA.DAT"), nullptr);
    EXPECT_EQ(one->LastError().GetCode(), FileError::NotFound);
    std::unique_ptr<rio_file> created(one->CreateIO(u"TESTDATA.DAT", false, nullptr));
    ASSERT_NE(created, nullptr);
    EXPECT_FALSE(one->HasError());
    EXPECT_TRUE(fake.Exists("/1/TESTDATA.DAT"));
}

TEST_F(StorageDir, AListingCursorOpensItsEntryByItsFullPath) {
    fake.AddDir("/1");
    fake.AddDir("/1/sub");
    fake.AddFile("/1/data", "payload");
    std::unique_ptr<rio_dir> one(root->OpenDir(u"1"));
    ASSERT_NE(one, nullptr);
    std::unique_ptr<i_dir::iterator> it(one->GetIterator());
    ASSERT_NE(it, nullptr);
    // "sub" was added before "data" but is listed after it, so the test relies on the name order
    // of the listing, not on the order of creation.
    ASSERT_EQ(std::u16string(it->FileName()), u"data");
    fake.ClearLog();
    // The root opens an entry of another directory's cursor. The root has no "data" of its own, so
    // this works only because the cursor supplies "/1/data"; the same holds for "sub" below.
    std::unique_ptr<ri_file> file(root->OpenI(it.get(), true));
    ASSERT_NE(file, nullptr) << Common::FormatErrorUtf8(root->LastError());
    char buffer[16];
    uint64_t read = 0;
    file->Read(buffer, sizeof buffer, read);
    // The buffer is neither initialised nor terminated, so the text is built from the count that
    // Read stored.
    EXPECT_EQ(std::string(buffer, read), "payload");
    it->Next();
    ASSERT_EQ(std::u16string(it->FileName()), u"sub");
    std::unique_ptr<rio_dir> sub(root->OpenDir(it.get()));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(std::u16string(sub->GetPath()), u"/1/sub/");
}

// A cursor over an empty directory answers null and 0 like an ended one, but each accessor called
// also records its own name as a bug text. A caller is expected to check LastError before reading.
TEST_F(StorageDir, ReadingAnEmptyListingIsAProgrammingError) {
    std::unique_ptr<i_dir::iterator> it(root->GetIterator());
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->FileName(), nullptr);
    EXPECT_EQ(it->Size(), 0u);
    ASSERT_EQ(fake.bugTexts.size(), 2u);
    EXPECT_EQ(fake.bugTexts[0], "(anonymous)::EmptyIterator::FileName");
    EXPECT_EQ(fake.bugTexts[1], "(anonymous)::EmptyIterator::Size");
    fake.bugTexts.clear();
}

TEST_F(StorageDir, DotOpensASecondObjectForTheSameDirectory) {
    fake.AddFile("/f");
    std::unique_ptr<rio_dir> same(root->OpenDir(u"."));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(std::u16string(same->GetPath()), u"/");
    // "." makes a new object without asking the storage to open anything. The new object does not
    // depend on the first one, which is destroyed before the listing below.
    EXPECT_EQ(fake.Calls("open_dir"), 0);
    root.reset();
    std::unique_ptr<i_dir::iterator> it(same->GetIterator());
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(std::u16string(it->FileName()), u"f");
}

TEST_F(StorageDir, OpenDirFailureAndPaths) {
    EXPECT_EQ(root->OpenDir(u"missing"), nullptr);
    // Read before GetPath is called, because GetPath clears the last error.
    EXPECT_EQ(Codes(root->LastError()), (std::vector<uint32_t>{0x40011, 0x20303EA, 0x29B0008, 0x29B0008}));
    EXPECT_EQ(std::u16string(root->GetPath()), u"/");
    fake.AddDir("/a");
    fake.AddDir("/a/b");
    std::unique_ptr<rio_dir> ab(root->OpenDir(u"a/b"));
    ASSERT_NE(ab, nullptr);
    EXPECT_FALSE(root->HasError());
    EXPECT_EQ(std::u16string(ab->GetPath()), u"/a/b/");
}

// OpenDirOfPath opens the part up to the last separator and moves the cursor to the name behind
// it, which the caller can then use in the opened directory.
TEST_F(StorageDir, OpenDirOfPathTable) {
    fake.AddDir("/a");
    fake.AddDir("/a/b");
    const char16_t* text = u"a/b/c";
    const char16_t* cursor = text;
    std::unique_ptr<rio_dir> opened(root->OpenDirOfPath(&cursor));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(std::u16string(opened->GetPath()), u"/a/b/");
    // In "a/b/c" the last separator is at index 3, so the cursor ends at index 4, on "c".
    EXPECT_EQ(cursor, text + 4);

    const char16_t* plain = u"c";
    cursor = plain;
    // Without a separator there is nothing to descend into: the result is an object for the same
    // directory and the cursor stays at the start of the name.
    opened.reset(root->OpenDirOfPath(&cursor));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(std::u16string(opened->GetPath()), u"/");
    EXPECT_EQ(cursor, plain);

    const char16_t* missing = u"x/y";
    cursor = missing;
    EXPECT_EQ(root->OpenDirOfPath(&cursor), nullptr);
    // On failure the cursor is not moved, so the caller still has the full text.
    EXPECT_EQ(cursor, missing);
}

TEST_F(StorageDir, OpenIWithoutShareIsUnsupportedAndWithShareTakesNoLock) {
    fake.AddFile("/r", "data");
    EXPECT_EQ(root->OpenI(u"r", false), nullptr);
    EXPECT_EQ(root->LastError().GetCode(), FileError::NotSupported);
    // The refusal comes before the storage is reached: no file was opened that would need closing
    // again.
    EXPECT_EQ(fake.Calls("open_file"), 0);
    std::unique_ptr<ri_file> file(root->OpenI(u"r", true));
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(root->HasError());
    EXPECT_EQ(fake.Calls("lock"), 0);
    char buffer[8] = {};
    uint64_t read = 0;
    file->Read(buffer, sizeof buffer, read);
    EXPECT_EQ(std::string(buffer, read), "data");
}

// The lock is taken after the file is opened, so a refused lock leaves an open file that has to be
// closed before null is returned.
TEST_F(StorageDir, ALockedEntryAnswersNullAndTheFileIsClosedAgain) {
    fake.AddFile("/t", "x");
    std::unique_ptr<rio_file> writer(root->OpenIO(u"t", false));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(fake.OpenFiles(), 1);
    EXPECT_EQ(root->CreateIO(u"t", false, nullptr), nullptr);
    EXPECT_EQ(Codes(root->LastError()), (std::vector<uint32_t>{0x40017, 0x2032714, 0x29B0014, 0x29B0014}));
    // The one open file is the writer's. The second attempt opened its own and gave it back, which
    // is the single close counted below; the failure -20 shows as 0x29B0014, as 20 is 0x14.
    EXPECT_EQ(fake.OpenFiles(), 1);
    EXPECT_EQ(fake.Calls("close"), 1);
    // A shared opening takes no lock and succeeds.
    std::unique_ptr<rio_file> reader(root->OpenIO(u"t", true));
    EXPECT_NE(reader, nullptr);
}

TEST_F(StorageDir, AFailingCloseAfterAFailedLockIsLoggedNotThrown) {
    fake.AddFile("/t", "x");
    // Two failures in a row: the lock is refused, then the close that cleans up after it fails
    // too. The caller can be told only one of them, and it is the lock error; the close error goes
    // to the log.
    fake.Fail("lock", Failure{-20});
    fake.Fail("close", Failure{-6});
    // Empties the log first, so that the event taken below is the one this opening causes.
    DrainLogQueue();
    EXPECT_EQ(root->OpenIO(u"t", false), nullptr);
    EXPECT_EQ(root->LastError().GetCode(), 0x40017u);
    EXPECT_EQ(fake.OpenFiles(), 0);
    auto event = TakeLogEvent();
    ASSERT_FALSE(event.none);
    EXPECT_EQ(event.item.Level, 4);
    EXPECT_EQ(event.item.Error.GetCode(), 0x29B0006u);
    EXPECT_STREQ(event.item.Error.GetString("function"), "file->ops.close");
}

TEST_F(StorageDir, AFailedOpenKeepsTheHeadClassificationOverTheOpenError) {
    EXPECT_EQ(root->OpenIO(u"absent", true), nullptr);
    EXPECT_EQ(Codes(root->LastError()), (std::vector<uint32_t>{0x40011, 0x20303EB, 0x29B0008, 0x29B0008}));
    // GetReason steps past the classification on top, which gives the error that carries the text
    // and the address.
    const Common::Error open = root->LastError().GetReason();
    EXPECT_EQ(open.GetText(), u"Failed to open file.");
    EXPECT_STREQ(open.GetString("fesAddress"), "fes.example:443");
}

// The steps build on each other and share one object: each success after a failure also shows that
// the operation clears the error left by the one before it.
TEST_F(StorageDir, EntryChanges) {
    root->CreateDir(u"d", nullptr);
    EXPECT_FALSE(root->HasError());
    EXPECT_TRUE(fake.Exists("/d"));
    root->CreateDir(u"d", nullptr);
    EXPECT_EQ(root->LastError().GetCode(), FileError::AlreadyExists);
    root->RemoveDir(u"d");
    EXPECT_FALSE(root->HasError());
    EXPECT_FALSE(fake.Exists("/d"));
    fake.AddFile("/x", "1");
    root->Rename(u"x", u"y");
    EXPECT_FALSE(root->HasError());
    EXPECT_TRUE(fake.Exists("/y"));
    // The first rename has moved "x" away, so the same call now finds no source.
    root->Rename(u"x", u"y");
    ASSERT_EQ(root->LastError().GetCode(), FileError::NotFound);
    const Common::Error detail = root->LastError().GetReason();
    // The detail carries both names as the caller gave them, relative to the directory, in one
    // string.
    EXPECT_EQ(std::u16string(detail.GetWString("path")), u"'x' -> 'y'");
    EXPECT_STREQ(detail.GetString("function"), "rename");
    root->Remove(u"y");
    EXPECT_FALSE(root->HasError());
    EXPECT_FALSE(fake.Exists("/y"));
    root->Remove(u"y");
    EXPECT_EQ(root->LastError().GetCode(), FileError::NotFound);
    EXPECT_STREQ(root->LastError().GetReason().GetString("function"), "DirPtr->ops.unlink_file");
}

TEST_F(StorageDir, RelationsAndNames) {
    fake.AddDir("/a");
    fake.AddDir("/a/b");
    fake.AddDir("/ab");
    std::unique_ptr<rio_dir> a(root->OpenDir(u"a"));
    std::unique_ptr<rio_dir> ab(root->OpenDir(u"a/b"));
    std::unique_ptr<rio_dir> a2(root->OpenDir(u"ab"));
    std::unique_ptr<rio_dir> again(root->OpenDir(u"a"));
    ASSERT_TRUE(a && ab && a2 && again);
    // 0 means the same directory even for two separate objects, 1 that the argument lies below
    // this one, and 2 anything else. The parent counts as 2 as well, so the answer is not
    // symmetric: root to "a" is 1, "a" to root is 2.
    EXPECT_EQ(a->GetRelation(again.get()), 0);
    EXPECT_EQ(a->GetRelation(ab.get()), 1);
    // "/a" is a textual prefix of "/ab" without being its parent. The separator has to take part
    // in the comparison: "/a/" is not a prefix of "/ab/".
    EXPECT_EQ(a->GetRelation(a2.get()), 2);
    EXPECT_EQ(a->GetRelation(root.get()), 2);
    EXPECT_EQ(root->GetRelation(a.get()), 1);

    fake.AddFile("/a/B");
    fake.AddFile("/a/a");
    fake.AddFile("/a/ab");
    // Gives a null pointer when the name is not found. The cursor dies on return, so the
    // identifiers compared below have to stand on their own.
    auto id = [&](const char16_t* name) {
        std::unique_ptr<i_dir::iterator> it(a->GetIterator(name));
        return std::unique_ptr<file_identifier>(it ? it->GetIdentifier() : nullptr);
    };
    auto upper = id(u"B");
    auto lower = id(u"a");
    auto longer = id(u"ab");
    ASSERT_TRUE(upper && lower && longer);
    EXPECT_EQ(a->CompareNames(upper.get(), lower.get()), -1); // case matters: 'B' < 'a'
    EXPECT_EQ(a->CompareNames(lower.get(), upper.get()), 1);
    // A name that is a prefix of the other sorts first.
    EXPECT_EQ(a->CompareNames(lower.get(), longer.get()), -1);
    std::unique_ptr<file_identifier> copy(lower->Clone());
    EXPECT_EQ(a->CompareNames(lower.get(), copy.get()), 0);
    EXPECT_EQ(a->GetDriveType(), file_type::RemoteDrive);
    EXPECT_TRUE(a->IsPathSeparator(u'/'));
    EXPECT_FALSE(a->IsPathSeparator(u'\\'));
}

// One row: the quota and use the storage reports, and the sizes expected from them. The expected
// values are signed so that a negative available size can be written plainly.
struct SizeCase {
    const char* name;
    uint64_t quota;
    uint64_t used;
    bool ok;
    int64_t total;
    int64_t free;
    int64_t available;
};

TEST_F(StorageDir, DriveSizeTable) {
    constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
    constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
    // Within the quota, free and available are both 1000 - 10 = 990. Over it, the total grows to
    // the 1500 in use, free stops at 0 and available goes negative, 1000 - 1500 = -500. A quota of
    // all ones means no limit and is cut to the largest signed value, as is a use above that
    // value. A use of all ones or one less is refused with zeros.
    const SizeCase cases[] = {
        {"over quota", 1000, 1500, true, 1500, 0, -500},
        {"within quota", 1000, 10, true, 1000, 990, 990},
        {"unlimited quota", kMax64, 10, true, kLargest, kLargest - 10, kLargest - 10},
        {"used at the bound", kMax64, kMax64 - 2, true, kLargest, 0, 0},
        {"used past the bound", 1000, kMax64 - 1, false, 0, 0, 0},
        {"used all ones", 1000, kMax64, false, 0, 0, 0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake.usage = vaultix_space_usage{c.quota, 0, c.used};
        // Non-zero start values, so the zeros expected in the refused rows must have been written
        // by the call.
        uint64_t total = 1, free = 2, available = 3;
        // Needed in each round because a successful GetDriveSize does not clear an earlier error
        // itself.
        root->GetPath(); // clears the last error
        root->GetDriveSize(total, free, available);
        if (c.ok) {
            EXPECT_FALSE(root->HasError());
        } else {
            EXPECT_EQ(root->LastError().GetCode(), FileError::NotSupported);
        }
        // The outputs are unsigned, so -500 arrives as 2^64 - 500; the cast turns it back.
        EXPECT_EQ(static_cast<int64_t>(total), c.total);
        EXPECT_EQ(static_cast<int64_t>(free), c.free);
        EXPECT_EQ(static_cast<int64_t>(available), c.available);
    }
}

TEST_F(StorageDir, DriveSizeFailureZeroesTheOutputsAndSuccessKeepsAnEarlierError) {
    // The injected failure is used up by one call: the second GetDriveSize below succeeds without
    // a reset.
    fake.Fail("space", Failure{-11});
    uint64_t total = 7, free = 7, available = 7;
    root->GetDriveSize(total, free, available);
    EXPECT_EQ(Codes(root->LastError()), (std::vector<uint32_t>{0x40016, 0x20303E9, 0x29B000B}));
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(available, 0u);
    // A later success leaves that error in place.
    root->GetDriveSize(total, free, available);
    EXPECT_EQ(root->LastError().GetCode(), 0x40016u);
    EXPECT_EQ(total, 1000u);
}

TEST_F(StorageDir, DriveSizeUsesTheSpaceQueryTimeOut) {
    // The values differ so that the one that arrives can be told apart: the space query must use
    // index 3.
    vs_dir_timeouts timeouts{{1, 2, 3, 1800000, 5, 0}};
    Storage::Libs().vs_io_vaultix_set_dir_ops_timeout(root->Record(), &timeouts);
    uint64_t total = 0, free = 0, available = 0;
    root->GetDriveSize(total, free, available);
    EXPECT_EQ(fake.lastTimeout, 1800000);
    fake.ClearLog();
    timeouts.value[3] = 0;
    Storage::Libs().vs_io_vaultix_set_dir_ops_timeout(root->Record(), &timeouts);
    // Clears again after the setter, so that only calls made by GetDriveSize itself are counted. A
    // time-out of 0 means that none is set.
    fake.ClearLog();
    root->GetDriveSize(total, free, available);
    EXPECT_EQ(fake.Calls("qelt_co_ctx_set_timeout_"), 0);
}

// The request receives the record together with a reference of its own. It stays valid after the
// directory object is gone, and the receiver has to give it back with vs_io_dir_put.
TEST_F(StorageDir, IoctlHandsOutAReferenceToTheRecord) {
    Vaultix::File::ioctl_storage_dir request{Vaultix::File::kIoctlStorageDir, nullptr};
    root->IOCTL(&request);
    ASSERT_EQ(request.dir, root->Record());
    EXPECT_FALSE(root->HasError());
    root.reset();
    EXPECT_EQ(fake.LiveDirRecords(), 1);
    Storage::Libs().vs_io_dir_put(request.dir);
    EXPECT_EQ(fake.LiveDirRecords(), 0);
    fake.ClearLog();
}

TEST_F(StorageDir, OtherIoctlsAreUnsupported) {
    // The first word of a request is its code, as in the typed request structs; an unknown code is
    // refused with NotSupported.
    uint32_t other[4] = {MakeIoctlCode("XXXX"), 0, 0, 0};
    root->IOCTL(other);
    EXPECT_EQ(root->LastError().GetCode(), FileError::NotSupported);
}

TEST_F(StorageDir, ARecordWithoutPathOrNoRecordMakesNoObject) {
    try {
        Dir made(nullptr, client, "fes", keepAlive);
        ADD_FAILURE() << "made";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), FileError::InvalidUsage);
    }
    EXPECT_EQ(fake.bugLines.size(), 1u);
    fake.bugLines.clear();
    fake.bugTexts.clear();
    // A record without a path: its reference goes back.
    vs_dir* record = Storage::Libs().vs_io_dir_get(root->Record());
    const char* const path = record->path;
    record->path = nullptr;
    EXPECT_THROW(Dir(record, client, "fes", keepAlive), Common::Error);
    root->Record()->path = path;
    fake.ClearLog();
}

TEST_F(StorageDir, EveryDirectoryKeepsTheClientOwnerAlive) {
    fake.AddDir("/1");
    // Compared as a difference, since the fixture and the root hold owners too. The "." object
    // adds one of its own just like the opened directory, hence + 2.
    const long before = keepAlive.use_count();
    std::unique_ptr<rio_dir> one(root->OpenDir(u"1"));
    std::unique_ptr<rio_dir> same(one->OpenDir(u"."));
    EXPECT_EQ(keepAlive.use_count(), before + 2);
    // A weak pointer observes the owner without keeping it alive. The others are released first,
    // and the object opened through "." alone must hold it until its own reset.
    std::weak_ptr<const void> watch = keepAlive;
    keepAlive.reset();
    root.reset();
    one.reset();
    EXPECT_FALSE(watch.expired());
    same.reset();
    EXPECT_TRUE(watch.expired());
}

} // namespace
