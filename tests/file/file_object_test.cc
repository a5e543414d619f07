// The sticky last error, exact reads and writes, the memory file, identifiers, directory defaults
// and the Windows-error mapping.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue.h"
#include "file/dir.h"
#include "file/file_errors.h"
#include "file/file_utils.h"
#include "file/ioctl_codes.h"
#include "file/memory_file.h"
#include "messages/message_keys.h"
#include "platform/last_error.h"

// Links the test catalogue support (it installs the tool's catalogue before main).
extern const uint32_t* const g_fileTestsCatalogue;
// A const at namespace scope has internal linkage unless it was declared extern first, so the
// declaration above must stay. Together they keep this reference to the stamp in the program
// although no test here reads it.
const uint32_t* const g_fileTestsCatalogue = &Common::kMessageCatalogueStamp;

namespace {

// Builds a memory file holding `bytes`. Writing leaves the position behind the last byte, so
// without the seek back to 0 a test's first read would find nothing.
std::unique_ptr<Common::MemoryFile> FileWith(const std::string& bytes) {
    auto f = Common::MemoryFile::Create();
    f->Write(bytes.data(), bytes.size());
    f->Seek(0);
    return f;
}

// Puts the file into the error state without touching its bytes or position, which the
// sticky-error rows compare afterwards. The code left behind is NotSupported, and the tests below
// count on exactly that one.
void Poison(file_object& f) {
    // Any failure will do; an unknown command on a file is "not supported".
    uint32_t record = MakeIoctlCode("XXXX");
    f.IOCTL(&record);
}

// 'S' is 0x53, 'P' 0x50, 'W' 0x57 and 'D' 0x44, so the first letter ends up in the last two hex
// digits: 0x44575053.
TEST(FileObject, IoctlCodeHasFirstLetterInLowestByte) {
    EXPECT_EQ(MakeIoctlCode("SPWD"), 0x44575053u);
    EXPECT_EQ(MakeIoctlCode("GRSQ"), 0x51535247u);
}

// One row per operation: what it does while the file holds an error.
TEST(FileObject, StickyErrorStopsEverythingButTheSeeks) {
    // `run` does the operation on the poisoned file and `check` then looks at what it left; both
    // see the file with its error still held. The lambdas must stay free of captures, or they no
    // longer convert to these function pointers.
    struct Row {
        const char* what;
        void (*run)(Common::MemoryFile& f);
        void (*check)(Common::MemoryFile& f);
    };
    const Row rows[] = {
        {"read reports 0 bytes and leaves the buffer",
         [](Common::MemoryFile& f) {
             // The buffer and the count start with values the call would not produce, so an
             // untouched buffer and a count really set to 0 can both be told apart from luck.
             char buf[4] = {'x', 'x', 'x', 'x'};
             uint64_t n = 99;
             f.Read(buf, 4, n);
             EXPECT_EQ(n, 0u);
             EXPECT_EQ(std::string(buf, 4), "xxxx");
         },
         [](Common::MemoryFile&) {}},
        {"write reports 0 bytes and changes nothing",
         [](Common::MemoryFile& f) {
             uint64_t n = 99;
             f.Write("zz", 2, n);
             EXPECT_EQ(n, 0u);
         },
         [](Common::MemoryFile& f) { EXPECT_EQ(std::memcmp(f.GetData(), "abcdef", 6), 0); }},
        {"truncate does nothing", [](Common::MemoryFile& f) { f.Truncate(1); },
         [](Common::MemoryFile& f) { EXPECT_EQ(f.Size(), 6u); }},
        {"seek still moves the position", [](Common::MemoryFile& f) { EXPECT_EQ(f.Seek(4), 4); },
         [](Common::MemoryFile& f) { EXPECT_EQ(f.SeekRel(0), 4); }},
        {"size still answers and keeps the position", [](Common::MemoryFile& f) { EXPECT_EQ(f.Size(), 6u); },
         [](Common::MemoryFile& f) { EXPECT_EQ(f.SeekRel(0), 0); }},
        {"another IOCTL keeps the first error", [](Common::MemoryFile& f) { Poison(f); },
         [](Common::MemoryFile&) {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh file per row: a position moved by one row must not decide the result of the
        // next.
        auto f = FileWith("abcdef");
        Poison(*f);
        ASSERT_EQ(f->LastError().GetCode(), FileError::NotSupported);
        const Common::TraceLocation first = f->LastError().GetLocation();
        row.run(*f);
        row.check(*f);
        EXPECT_EQ(f->LastError().GetCode(), FileError::NotSupported);
        EXPECT_EQ(f->LastError().GetLocation().Line, first.Line);
        // Taking the error makes the file work again.
        EXPECT_EQ(f->TakeError().GetCode(), FileError::NotSupported);
        EXPECT_FALSE(f->HasError());
        // Rows leave the position in different places. From 0 there is certainly a byte to
        // deliver, so the exact read below cannot fail for lack of data.
        f->Seek(0);
        char c = 0;
        f->Read(&c, 1);
        EXPECT_FALSE(f->HasError());
    }
}

// The form with a count reports how much it moved and leaves judging that to the caller; the form
// without one demands the full size and turns a shortfall into an error.
TEST(FileObject, ExactReadAndWrite) {
    // Reading 10 with 4 left: 0x40002, the 4 bytes delivered.
    auto f = FileWith("0123456789");
    f->Seek(6);
    char buf[10] = {};
    uint64_t n = 0;
    f->Read(buf, 10, n);
    EXPECT_EQ(n, 4u);
    EXPECT_FALSE(f->HasError()) << "a short virtual read is no error";
    // The first read moved the position from 6 to 10. Going back gives the exact form the same 4
    // bytes, so the two forms differ in the error alone.
    f->Seek(6);
    f->Read(buf, 10);
    EXPECT_EQ(f->LastError().GetCode(), FileError::EndOfFile);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(f->LastError().GetText(), Common::GetMessageText(Msg::FILE_END_OF_FILE));

    // The exact forms never overwrite an error of the transfer itself.
    auto g = FileWith("abc");
    // Growing one byte past the limit fails with Write, a code that differs from the EndOfFile and
    // DiskFull of the exact forms. If either call below replaced the held error, the code would
    // show it.
    g->Truncate(Common::MemoryFile::kSizeLimit + 1);
    ASSERT_EQ(g->LastError().GetCode(), FileError::Write);
    g->Read(buf, 10);
    g->Write("x", 1);
    EXPECT_EQ(g->LastError().GetCode(), FileError::Write);
}

TEST(MemoryFile, EdgeCases) {
    auto f = Common::MemoryFile::Create();
    ASSERT_TRUE(f);
    // A file that has never been written has no buffer, so callers of GetData must expect null
    // here.
    EXPECT_EQ(f->GetData(), nullptr);

    // 5 bytes at position 10 of an empty file: 15 bytes, the first 10 zero.
    f->Seek(10);
    f->Write("hello", 5);
    ASSERT_EQ(f->Size(), 15u);
    // Both strings are built with explicit lengths because the data begins with zero bytes, at
    // which a plain C string would end.
    EXPECT_EQ(std::string(static_cast<const char*>(f->GetData()), 15), std::string(10, '\0') + "hello");
    EXPECT_EQ(f->SeekRel(0), 15) << "Size keeps the position";

    // Truncating below the position keeps it; a read there gives 0 bytes, no error.
    f->Truncate(3);
    EXPECT_EQ(f->SeekRel(0), 15);
    char buf[4];
    // Starts at 7 so that the 0 expected below must have been written by the read.
    uint64_t n = 7;
    f->Read(buf, 4, n);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(f->HasError());

    // Negative positions read and write nothing, without an error.
    f->Seek(-1);
    f->Read(buf, 4, n);
    EXPECT_EQ(n, 0u);
    f->Write("x", 1, n);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(f->HasError());

    // The offset counts from the end and the answer is the new absolute position: 10 - 1 = 9.
    EXPECT_EQ(FileWith("0123456789")->SeekEnd(-1), 9);

    // One byte written: GetData points at it.
    auto one = Common::MemoryFile::Create();
    one->Write("Q", 1);
    ASSERT_NE(one->GetData(), nullptr);
    EXPECT_EQ(*static_cast<const char*>(one->GetData()), 'Q');
}

TEST(MemoryFile, SizeLimit) {
    // One file of exactly the limit serves every case (each gigabyte costs seconds to fault in).
    const uint64_t limit = Common::MemoryFile::kSizeLimit;
    auto f = Common::MemoryFile::Create();
    // One byte over the limit is refused. The error has to be taken before the next Truncate,
    // which would otherwise do nothing because errors are sticky.
    f->Truncate(limit + 1);
    EXPECT_EQ(f->TakeError().GetCode(), FileError::Write);
    f->Truncate(limit);
    ASSERT_FALSE(f->HasError());
    EXPECT_EQ(f->Size(), limit);

    uint64_t n = 0;
    // Two bytes of room for a write of ten: "ab" is stored, the count is 2 and the size stays at
    // the limit. The position is then at the limit itself, so the following write of three moves 0
    // bytes, still without an error.
    f->Seek(static_cast<int64_t>(limit) - 2);
    f->Write("abcdefghij", 10, n);
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(f->HasError());
    EXPECT_EQ(f->Size(), limit);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(f->GetData()) + limit - 2, "ab", 2), 0);
    f->Write("abc", 3, n);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(f->HasError());
    // The exact form turns the short write into "disk full".
    f->Seek(static_cast<int64_t>(limit) - 1);
    f->Write("abc", 3);
    EXPECT_EQ(f->LastError().GetCode(), FileError::DiskFull);
    EXPECT_EQ(f->LastError().GetText(), Common::GetMessageText(Msg::FILE_DISK_FULL));
}

TEST(Identifier, ClonesShareThePayload) {
    auto* a = new the_identifier(u"entry.txt");
    std::unique_ptr<file_identifier> b(a->Clone());
    // The original goes before the clone is read, so the clone must hold its own share of the
    // payload; one owned by the original alone would be gone by now.
    delete a;
    auto* clone = dynamic_cast<the_identifier*>(b.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(Common::WString(clone->Name()), u"entry.txt");
    EXPECT_EQ(clone->BinaryId(), nullptr);

    // The binary id ends in a zero byte that belongs to it. Its length is therefore passed as 3,
    // and the comparison covers all three bytes.
    const unsigned char id[3] = {'C', ':', 0};
    the_identifier withId(u"C:", id, 3);
    ASSERT_NE(withId.BinaryId(), nullptr);
    EXPECT_EQ(std::memcmp(withId.BinaryId(), id, 3), 0);
}

// A null name and an empty one both lead to the static payload. Eight threads each clone and drop
// it 1000 times at once, so sharing it must be thread-safe and no release may free it.
TEST(Identifier, EmptyIdentifiersShareTheStaticPayloadAcrossThreads) {
    std::vector<std::thread> threads;
    the_identifier root(nullptr);
    EXPECT_TRUE(root.IsStaticPayload());
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&root] {
            for (int i = 0; i < 1000; ++i) {
                std::unique_ptr<file_identifier> c(root.Clone());
                the_identifier other(u"");
                EXPECT_TRUE(other.IsStaticPayload());
            }
        });
    }
    // The threads hold a reference to `root`, so they must be joined before it leaves scope. Its
    // name is read afterwards to show that the payload outlived all those releases.
    for (auto& t : threads) t.join();
    EXPECT_EQ(Common::WString(root.Name()), u"");
}

// A directory with nothing but the defaults, to see them.
class BareDir : public i_dir {
public:
    i_file* OpenI(const file_identifier*, bool) override { return nullptr; }
    i_file* OpenI(const iterator*, bool) override { return nullptr; }
    i_file* OpenI(const Common::WChar*, bool) override { return nullptr; }
    i_dir* OpenDir(const file_identifier*) override { return nullptr; }
    i_dir* OpenDir(const iterator*) override { return nullptr; }
    // The one opener here that gives an object: a new one on each call, which the caller must
    // delete.
    i_dir* OpenDir(const Common::WChar*) override { return new BareDir; }
    i_dir* OpenDirOfPath(const Common::WChar**) override { return nullptr; }
    iterator* GetIterator(const file_identifier*) override { return nullptr; }
    iterator* GetIterator(const Common::WChar*) override { return nullptr; }
    iterator* GetIterator() override { return nullptr; }
    iterator* GetSelfIterator() override { return nullptr; }
    int GetRelation(i_dir*) override { return 2; }
    int CompareNames(const file_identifier*, const file_identifier*) override { return 0; }
};

TEST(DirectoryDefaults, AnswerAsDocumented) {
    BareDir d;
    d.IOCTL(nullptr);
    EXPECT_EQ(d.TakeError().GetCode(), FileError::NotSupported);
    // A directory's IOCTL default replaces an error it holds.
    d.OpenSpecialDir(file_type::Temporary);
    EXPECT_EQ(d.LastError().GetCode(), FileError::NotSupported);
    // Clears the error so that the NotSupported expected after GetDriveSize has to come from a
    // later call.
    d.TakeError();

    Common::WChar label[2] = {u'x', u'y'};
    d.GetVolumeLabel(label, 0);
    EXPECT_EQ(label[0], u'x') << "capacity 0 writes nothing";
    // With room for it, the default label is the empty string: a terminator in the first place.
    d.GetVolumeLabel(label, 2);
    EXPECT_EQ(label[0], 0);

    // All three start at 1, so a sum of 0 shows that the failing call still set its outputs.
    uint64_t total = 1, free = 1, avail = 1;
    d.GetDriveSize(total, free, avail);
    EXPECT_EQ(total + free + avail, 0u);
    EXPECT_EQ(d.LastError().GetCode(), FileError::NotSupported);
    EXPECT_EQ(d.GetDriveType(), file_type::UnknownDrive);
    EXPECT_TRUE(d.IsPathSeparator(u'/'));
    EXPECT_TRUE(d.IsPathSeparator(u'\\'));
    EXPECT_EQ(d.GetPathSeparator(), u'\\');
    EXPECT_EQ(d.OpenSelf(), nullptr);

    // The entry resolves to itself.
    d.TakeError();
    the_identifier id(u"a");
    // Both returned pointers belong to the caller and are deleted below. The identifier must
    // therefore be a new object and not `&id`, which lives on the stack.
    auto [dir, ident] = d.ResolveSymLinks(&id, 0);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(ident, nullptr);
    EXPECT_EQ(Common::WString(static_cast<the_identifier*>(ident)->Name()), u"a");
    delete dir;
    delete ident;
}

TEST(FileErrors, WindowsErrorsMapToFileErrors) {
    // Codes may also come in HRESULT form. 0x80070002 has the Win32 facility 7, so its low word 2
    // maps like plain error 2; 0x80040002 has the same low word under another facility and stays
    // unlisted.
    const struct {
        uint32_t windows;
        uint32_t expected;
    } rows[] = {
        {1, FileError::NotSupported},
        {50, FileError::NotSupported},
        {1005, FileError::NotSupported},
        {2, FileError::NotFound},
        {3, FileError::PathNotFound},
        {5, FileError::AccessDenied},
        {86, FileError::AccessDenied},
        {1326, FileError::AccessDenied},
        {8, FileError::OutOfMemory},
        {18, FileError::EndOfFile},
        {38, FileError::EndOfFile},
        {19, FileError::ReadOnly},
        {21, FileError::DriveNotReady},
        {32, FileError::LockFailed},
        {33, FileError::LockFailed},
        {39, FileError::DiskFull},
        {112, FileError::DiskFull},
        {53, FileError::NetworkDisconnected},
        {1232, FileError::NetworkDisconnected},
        {123, FileError::Rename},
        {183, FileError::AlreadyExists},
        {1223, FileError::Canceled},
        {0x80070002u, FileError::NotFound},
        // Unlisted errors keep the caller's default.
        {1117, FileError::Write},
        {80, FileError::Write},
        {0x80040002u, FileError::Write},
    };
    for (const auto& row : rows) {
        // Code and text go in holding the caller's default and are replaced only for a listed
        // error. For 5 both become those of AccessDenied; for 1117 both stay at Write. The two
        // must always change together.
        uint32_t code = FileError::Write;
        Common::MessageKey text = GetFileErrorText(FileError::Write);
        MapWin32FileError(row.windows, code, text);
        EXPECT_EQ(code, row.expected) << row.windows;
        EXPECT_EQ(text, GetFileErrorText(row.expected)) << row.windows;
    }
}

TEST(FileErrors, RecordsCarryCallNamesPathsAndReasons) {
    // The maker reads this last error itself, so no other call that could change it may come
    // between. Error 5 is listed, so AccessDenied wins over the Write default.
    Platform::SetLastError(5);
    Common::Error e = MakeLastWin32Error(TRACE_LOCATION, "write", FileError::Write);
    EXPECT_EQ(e.GetCode(), FileError::AccessDenied);
    EXPECT_EQ(e.GetText(), Common::GetMessageText(Msg::FILE_ACCESS_DENIED));
    EXPECT_STREQ(e.GetString("function"), "write");
    EXPECT_STREQ(e.GetFieldNames(), "function,$module");
    // Asking for a text field as a number gives 0 instead of failing.
    EXPECT_EQ(e.GetNumber("function"), 0u);
    // The reason keeps the system error in HRESULT form: 0x80070000 with 5 in the low word.
    EXPECT_EQ(e.GetReason().GetNumber("code"), 0x80070005u);

    // 1117 is not in the mapping, so the caller's default, Open, stays as both code and text.
    Platform::SetLastError(1117);
    e = MakeWin32PathError(TRACE_LOCATION, "open", FileError::Open, u"/x/y");
    EXPECT_EQ(e.GetCode(), FileError::Open);
    EXPECT_EQ(e.GetText(), Common::GetMessageText(Msg::FILE_OPEN_ERROR));
    EXPECT_STREQ(e.GetFieldNames(), "function,path,$module");
    EXPECT_EQ(Common::WString(e.GetWString("path")), u"/x/y");

    e = MakePathHintsError(TRACE_LOCATION, FileError::Backup, u"/p", 3);
    EXPECT_EQ(e.GetText(), u"");
    EXPECT_EQ(e.GetNumber("Hints"), 3u);
    EXPECT_EQ(Common::WString(e.GetWString("Path")), u"/p");
    EXPECT_STREQ(e.GetFieldNames(), "Path,Hints,$module");

    // An error number of 0 makes a success record, even with a text and a function name given.
    EXPECT_TRUE(MakeFunctionError(TRACE_LOCATION, 0, Msg::FILE_READ_ERROR, "read").IsSuccess());
}

// The search begins with the outer record itself, goes on into its reasons and answers the
// matching record, or success when no record has the code.
TEST(FileErrors, FindCodeWalksTheChain) {
    Common::Error inner = MakeFileError(TRACE_LOCATION, FileError::AlreadyExists);
    Common::Error outer = MakeFileError(TRACE_LOCATION, FileError::Create);
    outer.AddReason(inner);
    EXPECT_EQ(Common::Error::FindCode(outer, FileError::AlreadyExists).GetCode(), FileError::AlreadyExists);
    EXPECT_EQ(Common::Error::FindCode(outer, FileError::Create).GetCode(), FileError::Create);
    EXPECT_TRUE(Common::Error::FindCode(outer, FileError::NotFound).IsSuccess());
}

// An input that delivers fewer bytes than asked before its end.
class TrickleFile : public i_file {
public:
    using i_file::Read;
    // The override below would hide the base class's other Read overload; the using-declaration
    // above keeps it callable.
    explicit TrickleFile(std::string data) : m_data(std::move(data)) {}
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        if (HasError()) return;
        // At most 3 bytes per call. `m_pos` never passes the size, so the subtraction cannot wrap,
        // and at the end it gives 0, which is how a reader learns that the input is finished.
        const uint64_t n = std::min<uint64_t>({size, 3, m_data.size() - m_pos});
        std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        read = n;
        ++calls;
    }
    int calls = 0;

private:
    std::string m_data;
    size_t m_pos = 0;
};

TEST(SimpleCopyFile, CopiesEverythingAndAnswersTheFilesErrors) {
    // Short reads are not the end of the input.
    TrickleFile in("0123456789abcdef");
    auto out = Common::MemoryFile::Create();
    uint64_t copied = 0;
    // The 16 bytes arrive as five threes and a one. A copy that took the first short read for the
    // end would stop after 3.
    EXPECT_TRUE(SimpleCopyFile(&in, out.get(), copied, 8).IsSuccess());
    EXPECT_EQ(copied, 16u);
    EXPECT_EQ(std::string(static_cast<const char*>(out->GetData()), 16), "0123456789abcdef");

    // Empty input: success, nothing written.
    auto empty = Common::MemoryFile::Create();
    auto out2 = Common::MemoryFile::Create();
    // `copied` still holds 16 from the copy above, so the 0 below shows that it is set even when
    // nothing is copied.
    EXPECT_TRUE(SimpleCopyFile(empty.get(), out2.get(), copied).IsSuccess());
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(out2->Size(), 0u);

    // Null input wins over null output.
    EXPECT_EQ(SimpleCopyFile(nullptr, nullptr).GetCode(), FileError::Read);
    EXPECT_EQ(SimpleCopyFile(empty.get(), nullptr).GetCode(), FileError::Write);

    // The output's error is taken from it, so it can be used again.
    auto failing = Common::MemoryFile::Create();
    Poison(*failing);
    auto src = FileWith("0123456789");
    // The output held its error before the copy began; that error becomes the answer, and no byte
    // counts as copied.
    EXPECT_EQ(SimpleCopyFile(src.get(), failing.get(), copied).GetCode(), FileError::NotSupported);
    EXPECT_EQ(copied, 0u);
    EXPECT_FALSE(failing->HasError());

    // The input's error is answered.
    auto bad = FileWith("abc");
    Poison(*bad);
    // `out2` came out of the empty copy without an error, so NotSupported can only stem from the
    // input here.
    EXPECT_EQ(SimpleCopyFile(bad.get(), out2.get()).GetCode(), FileError::NotSupported);
    EXPECT_FALSE(bad->HasError());
}

} // namespace
