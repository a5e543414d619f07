// The storage file objects over the in-memory stand-in.
#include "storage/file.h"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "file/file_errors.h"
#include "support/root_fixture.h"

namespace {

using StorageFake::Failure;
using Vaultix::File::AppendFile;
using Vaultix::File::ReadonlyFile;

// The two openers hand ownership of the new object to the caller, which wraps it in a unique_ptr.
// The dynamic_cast gives null both for a failed open and for an object of another class, so a test
// that goes on to use the file asserts on the pointer first where a null would crash it.
class StorageFile : public StorageFake::RootFixture {
protected:
    AppendFile* Append(const char16_t* name) {
        rio_file* file = root->OpenIO(name, true);
        EXPECT_NE(file, nullptr) << Common::FormatErrorUtf8(root->LastError());
        return dynamic_cast<AppendFile*>(file);
    }
    ReadonlyFile* Reader(const char16_t* name) {
        ri_file* file = root->OpenI(name, true);
        EXPECT_NE(file, nullptr) << Common::FormatErrorUtf8(root->LastError());
        return dynamic_cast<ReadonlyFile*>(file);
    }
    // Moves the file's position as a side effect. The string is cut to the count the read
    // reported, so a short read shows as a shorter string: asking for 8 bytes at position 1 of
    // "abc" gives "bc".
    template <typename File>
    std::string ReadAt(File& file, int64_t position, size_t count) {
        file.Seek(position);
        std::string out(count, '\0');
        uint64_t read = 0;
        file.Read(out.data(), count, read);
        out.resize(read);
        return out;
    }
};

TEST_F(StorageFile, AnAppendFileStandsAtTheEndAndWritesAlwaysLandThere) {
    fake.AddFile("/f", "0123456789");
    std::unique_ptr<AppendFile> file(Append(u"f"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Position(), 10);
    EXPECT_EQ(file->End(), 10);
    // Takes the position away from the end, so the write shows which of the two decides the
    // offset. The bytes land at 10 and the end becomes 15, while the position stays at 0.
    file->Seek(0);
    uint64_t written = 0;
    file->Write("abcde", 5, written);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(fake.Data("/f"), "0123456789abcde");
    EXPECT_EQ(file->End(), 15);
    EXPECT_EQ(file->Position(), 0);
    // At the end, the position follows.
    file->Seek(15);
    // Here the position equals the end (15) before the write, so both move on to 17.
    file->Write("XY", 2, written);
    EXPECT_EQ(file->Position(), 17);
    EXPECT_EQ(file->End(), 17);
    EXPECT_EQ(file->Size(), 17u);
}

TEST_F(StorageFile, TruncateMovesTheEndToTheNewSize) {
    fake.AddFile("/f", std::string(15, 'a'));
    std::unique_ptr<AppendFile> file(Append(u"f"));
    ASSERT_NE(file, nullptr);
    // Position 12 lies behind the coming end of 4, so the truncate has to pull it back to 4. The
    // later growth to 20 leaves it there, since 4 is still inside the file.
    file->Seek(12);
    file->Truncate(4);
    EXPECT_FALSE(file->HasError());
    EXPECT_EQ(file->End(), 4);
    EXPECT_EQ(file->Position(), 4);
    // Growing the file: later writes land at the new end, not inside the file.
    file->Truncate(20);
    EXPECT_EQ(file->End(), 20);
    EXPECT_EQ(file->Position(), 4);
    uint64_t written = 0;
    file->Write("Z", 1, written);
    // The grown file ends at 20, so one more byte makes 21 and sits at index 20, although the
    // position was 4.
    ASSERT_EQ(fake.Data("/f").size(), 21u);
    EXPECT_EQ(fake.Data("/f")[20], 'Z');
    EXPECT_EQ(fake.Data("/f").substr(0, 4), "aaaa");
}

TEST_F(StorageFile, AFailedTruncateChangesNeitherEndNorPosition) {
    fake.AddFile("/f", std::string(15, 'a'));
    std::unique_ptr<AppendFile> file(Append(u"f"));
    file->Seek(12);
    // The fake answers the injected -36 before it resizes its node, so the file keeps its 15
    // bytes. The object must then keep its end at 15 as well, or later writes would go to offset
    // 4, inside the file.
    fake.Fail("trunc", Failure{-36});
    file->Truncate(4);
    EXPECT_EQ(file->LastError().GetCode(), FileError::ReadOnly);
    EXPECT_EQ(file->End(), 15);
    EXPECT_EQ(fake.Data("/f").size(), 15u);
}

TEST_F(StorageFile, LocksAndTheirControlCodes) {
    fake.AddFile("/f", "x");
    std::unique_ptr<AppendFile> file(Append(u"f"));
    fake.ClearLog();
    // With true as the last argument the request is refused before it reaches the storage, which
    // is why no lock call is counted.
    file->LockExclusive(0, 1, true);
    EXPECT_EQ(file->LastError().GetCode(), FileError::NotSupported);
    EXPECT_EQ(fake.Calls("lock"), 0);
    // The error is sticky: without taking it here, the next lock would be turned away without a
    // storage call.
    file->TakeError();
    file->LockExclusive(0, 1, false);
    EXPECT_FALSE(file->HasError());
    EXPECT_EQ(fake.Calls("lock"), 1);
    // Kind 2 takes the shared lock, kind 1 releases.
    Vaultix::File::ioctl_lock lock{Vaultix::File::kIoctlLock, 1};
    file->IOCTL(&lock);
    EXPECT_FALSE(file->HasError());
    lock.kind = 2;
    file->IOCTL(&lock);
    EXPECT_FALSE(file->HasError());
    // Three calls in all: the lock taken directly, the release of kind 1 and the shared lock of
    // kind 2.
    EXPECT_EQ(fake.Calls("lock"), 3);

    // Kind 3 takes the exclusive lock: a second handle's exclusive lock then fails.
    lock.kind = 3;
    file->IOCTL(&lock);
    EXPECT_FALSE(file->HasError());
    // Passing false makes the open take a lock of its own. The first handle holds the exclusive
    // one, so the fake refuses with -20, which surfaces as LockFailed and a null file.
    EXPECT_EQ(root->OpenIO(u"f", false), nullptr);
    EXPECT_EQ(root->LastError().GetCode(), FileError::LockFailed);
    fake.ClearLog();
    lock.kind = 1;
    file->IOCTL(&lock);

    std::unique_ptr<ReadonlyFile> reader(Reader(u"f"));
    lock.kind = 2;
    reader->IOCTL(&lock);
    EXPECT_EQ(reader->LastError().GetCode(), FileError::InvalidUsage);
    // The one call is the release made on the append file just before. The reader refused its lock
    // request without going to the storage.
    EXPECT_EQ(fake.Calls("lock"), 1);
    reader->TakeError();
    reader->LockShared(0, 1, false);
    EXPECT_EQ(reader->LastError().GetCode(), FileError::NotSupported);
}

TEST_F(StorageFile, ReadAheadFillsOneWindowAndServesSequentialReadsFromIt) {
    std::string data(8 << 20, '\0');
    // Neighbouring bytes differ, so data served from a place a few bytes off would not compare
    // equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    fake.AddFile("/big", data);
    std::unique_ptr<ReadonlyFile> file(Reader(u"big"));
    Vaultix::File::ioctl_advise advise{Vaultix::File::kIoctlAdvise, 0, 8 << 20, 1};
    file->IOCTL(&advise);
    // Drops the calls made by opening and advising, so the counts below belong to the reads alone.
    fake.ClearLog();
    std::vector<char> buffer(64 << 10);
    uint64_t read = 0;
    file->Read(buffer.data(), buffer.size(), read);
    EXPECT_EQ(read, buffer.size());
    ASSERT_EQ(fake.Calls("pread"), 1);
    EXPECT_EQ(std::memcmp(buffer.data(), data.data(), buffer.size()), 0);
    // With the read above these make 64 reads of 64 KiB, 4 MiB together, which is the whole of the
    // first window.
    for (int i = 1; i < 64; ++i) {
        file->Read(buffer.data(), buffer.size(), read);
        ASSERT_EQ(read, buffer.size());
        ASSERT_EQ(std::memcmp(buffer.data(), data.data() + i * buffer.size(), buffer.size()), 0) << i;
    }
    // 4 MiB read from one storage call.
    EXPECT_EQ(fake.Calls("pread"), 1);
    // The next read slides the window on.
    file->Read(buffer.data(), buffer.size(), read);
    EXPECT_EQ(fake.Calls("pread"), 2);
    EXPECT_EQ(std::memcmp(buffer.data(), data.data() + (4 << 20), buffer.size()), 0);
}

TEST_F(StorageFile, AnAdviceToTheLargestOffsetStillReadsAhead) {
    // Adding a start of 1 or 4096 to this value leaves the range of int64_t, so a plain sum of the
    // two would overflow. The advice must still lead to read-ahead.
    constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
    std::string data(8 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    fake.AddFile("/big", data);
    // A range that runs to the largest offset, made at once or by extending a smaller one.
    const std::vector<std::vector<Vaultix::File::ioctl_advise>> advice = {
        {{Vaultix::File::kIoctlAdvise, 1, kLargest, 1}},
        {{Vaultix::File::kIoctlAdvise, 0, 1 << 20, 1}, {Vaultix::File::kIoctlAdvise, 4096, kLargest, 1}}};
    for (size_t c = 0; c < advice.size(); ++c) {
        std::unique_ptr<ReadonlyFile> file(Reader(u"big"));
        // The list is const, so each request is copied to hand IOCTL one it may modify.
        for (auto a : advice[c]) file->IOCTL(&a);
        // Starting at 1 keeps the reads off the window's round offsets. The 65 reads end at 1 + 65
        // * 65536 = 4259841, well inside the 8 MiB file, so none of them is short.
        file->Seek(1);
        fake.ClearLog();
        std::vector<char> buffer(64 << 10);
        // Sequential reads past the first window: one storage call fills it, the next slides it.
        for (int i = 0; i < 65; ++i) {
            uint64_t read = 0;
            file->Read(buffer.data(), buffer.size(), read);
            ASSERT_EQ(read, buffer.size()) << c << " " << i;
            ASSERT_EQ(std::memcmp(buffer.data(), data.data() + 1 + i * buffer.size(), buffer.size()), 0) << c;
        }
        // Reads 0 to 63 use up the first 4 MiB window and read 64 needs the second call.
        EXPECT_EQ(fake.Calls("pread"), 2) << c;
        EXPECT_FALSE(file->HasError());
    }
}

TEST_F(StorageFile, ReadAtTheEndAnswersZeroWithoutError) {
    fake.AddFile("/f", "abc");
    std::unique_ptr<ReadonlyFile> file(Reader(u"f"));
    // Position 3 is exactly the end of "abc". The storage answers 0 bytes there, which must not
    // turn into an error.
    EXPECT_EQ(ReadAt(*file, 3, 8), "");
    EXPECT_FALSE(file->HasError());
    EXPECT_EQ(ReadAt(*file, 1, 8), "bc");
}

TEST_F(StorageFile, WritesTruncatesAndPunchesDropTheReadAheadWindow) {
    fake.AddFile("/f", std::string(100, 'a'));
    std::unique_ptr<AppendFile> file(Append(u"f"));
    Vaultix::File::ioctl_advise advise{Vaultix::File::kIoctlAdvise, 0, 1000, 1};
    file->IOCTL(&advise);
    EXPECT_EQ(ReadAt(*file, 0, 10), std::string(10, 'a'));
    // Makes sure a window exists at all; otherwise the checks that it is gone would prove nothing.
    ASSERT_TRUE(file->HasWindow());

    file->Truncate(50);
    EXPECT_FALSE(file->HasWindow());
    uint64_t written = 0;
    file->Write("XXXXXXXXXX", 10, written);
    // A window kept from before the truncate would still hold the old 'a' bytes for this range.
    // The write went to the new end, 50.
    EXPECT_EQ(ReadAt(*file, 50, 10), "XXXXXXXXXX");

    // Advice is given again before a step that needs a window, because the step before dropped it.
    file->IOCTL(&advise);
    EXPECT_EQ(ReadAt(*file, 0, 10), std::string(10, 'a'));
    file->Write("Y", 1, written);
    EXPECT_FALSE(file->HasWindow());

    file->IOCTL(&advise);
    EXPECT_EQ(ReadAt(*file, 0, 4), "aaaa");
    Vaultix::File::ioctl_zero_data zero{Vaultix::File::kIoctlZeroData, 0, 4};
    file->IOCTL(&zero);
    EXPECT_FALSE(file->HasWindow());
    EXPECT_EQ(ReadAt(*file, 0, 4), std::string(4, '\0'));

    // Clears bytes 4, 5 and 8 and leaves 6 and 7 as they were. The expected text below is built
    // with an explicit length of 5, because it begins with a zero byte.
    const vs_range ranges[] = {{4, 2}, {8, 1}};
    Vaultix::File::ioctl_punch_holes punch{Vaultix::File::kIoctlPunchHoles, 2, ranges};
    file->IOCTL(&punch);
    EXPECT_EQ(ReadAt(*file, 4, 5), std::string("\0\0aa\0", 5));
}

TEST_F(StorageFile, AStickyErrorMeansNoFurtherStorageCalls) {
    fake.AddFile("/f", "abc");
    std::unique_ptr<AppendFile> file(Append(u"f"));
    fake.Fail("pwrite", Failure{-5});
    // The value 9 is there to be overwritten: a failed write has to report 0, not leave the
    // caller's variable alone. The 7 given to the read below serves the same end.
    uint64_t written = 9;
    file->Write("de", 2, written);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(file->LastError().GetCode(), FileError::DiskFull);
    fake.ClearLog();
    file->Write("de", 2, written);
    file->Flush();
    file->Truncate(1);
    char buffer[4];
    uint64_t read = 7;
    file->Read(buffer, 4, read);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(file->Size(), static_cast<uint64_t>(-1));
    EXPECT_EQ(file->Seek(1), -1);
    EXPECT_EQ(file->SeekEnd(0), -1);
    file->LockExclusive(0, 1, false);
    Vaultix::File::ioctl_lock lock{Vaultix::File::kIoctlLock, 3};
    file->IOCTL(&lock);
    // Not even an entry into the runtime context is logged, so the calls above were turned away
    // before any library was touched.
    EXPECT_EQ(fake.TotalCalls(), 0);
    EXPECT_EQ(file->LastError().GetCode(), FileError::DiskFull);
    // The positional read still works and leaves the last error alone.
    Vaultix::File::ioctl_pread request{Vaultix::File::kIoctlPRead, nullptr};
    // The request below goes through the file, which refuses while it holds an error. The error is
    // therefore taken first, and a second failing write puts an equal one back before the
    // positional read is tried.
    const Common::Error held = file->TakeError();
    file->IOCTL(&request);
    ASSERT_NE(request.file, nullptr);
    fake.Fail("pwrite", Failure{-5});
    file->Write("x", 1, written);
    ASSERT_EQ(file->LastError().GetCode(), held.GetCode());
    Common::Error error;
    request.file->PRead(error, buffer, 0, 3, read);
    EXPECT_EQ(error.GetCode(), 0u);
    EXPECT_EQ(std::string(buffer, read), "abc");
    EXPECT_EQ(file->LastError().GetCode(), FileError::DiskFull);
}

TEST_F(StorageFile, AFailedStatAtOpeningLeavesAFailedObjectAtZero) {
    fake.AddFile("/f", "abc");
    // The open needs the file's size to know its end. With the stat failing there is still an
    // object, but it carries the error and its end stays 0 although the file has 3 bytes.
    fake.Fail("stat", Failure{-6});
    std::unique_ptr<rio_file> opened(root->OpenIO(u"f", true));
    ASSERT_NE(opened, nullptr);
    auto* file = dynamic_cast<AppendFile*>(opened.get());
    EXPECT_EQ(file->LastError().GetCode(), 0x29B0006u);
    EXPECT_EQ(file->Position(), 0);
    EXPECT_EQ(file->End(), 0);
    fake.ClearLog();
    uint64_t written = 0;
    file->Write("x", 1, written);
    EXPECT_EQ(fake.TotalCalls(), 0);
    // A write at the assumed end of 0 would have overwritten "abc"; the held error prevents it.
    EXPECT_EQ(fake.Data("/f"), "abc");
}

TEST_F(StorageFile, CountsAboveTheCallLimitAreSplitNeverCut) {
    fake.AddFile("/f", "");
    std::unique_ptr<AppendFile> file(Append(u"f"));
    const uint64_t huge = (5ull << 30) + 3; // would cut to 3 bytes in 32 bits
    // Address space only: the stand-in notes counts and never touches the bytes.
    void* region = mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    // The region is mapped without access rights, so any touch of its bytes would crash. In this
    // mode the fake answers the full count without using the buffer.
    fake.countOnly = true;
    uint64_t written = 0;
    file->Write(region, huge, written);
    EXPECT_EQ(written, huge);
    EXPECT_EQ(file->End(), static_cast<int64_t>(huge));
    // 5 GiB + 3 split at 1 GiB a call gives five calls of 1 << 30 and a last one of 3.
    std::vector<uint32_t> expected(5, 1u << 30);
    expected.push_back(3);
    EXPECT_EQ(fake.transferCounts, expected);

    fake.transferCounts.clear();
    // The fake's node is still empty after the counted write, but in this mode reads answer the
    // count they are asked for, so the same split can be checked.
    std::unique_ptr<ReadonlyFile> reader(Reader(u"f"));
    uint64_t read = 0;
    reader->Read(region, huge, read);
    EXPECT_EQ(read, huge);
    EXPECT_EQ(fake.transferCounts, expected);
    EXPECT_EQ(reader->Position(), static_cast<int64_t>(huge));
    munmap(region, huge);
}

TEST_F(StorageFile, AFailingCloseIsQueuedOnTheLogBridge) {
    fake.AddFile("/f", "abc");
    std::unique_ptr<ReadonlyFile> file(Reader(u"f"));
    // Removes events left by earlier work, so the one taken below can only come from the close.
    DrainLogQueue();
    fake.Fail("close", Failure{-4});
    file.reset();
    // The fake frees its file record even when the close fails, so nothing is left open.
    EXPECT_EQ(fake.OpenFiles(), 0);
    auto event = TakeLogEvent();
    ASSERT_FALSE(event.none);
    EXPECT_EQ(event.item.Level, 4);
    EXPECT_EQ(event.item.Error.GetCode(), FileError::NetworkDisconnected);
    // Closing a reader sends no sync.
    EXPECT_EQ(fake.Calls("sync"), 0);
}

TEST_F(StorageFile, SeeksAreFreeAndSizeIsTheLargerOfStatAndEnd) {
    fake.AddFile("/f", "abcdef");
    std::unique_ptr<AppendFile> file(Append(u"f"));
    fake.ClearLog();
    EXPECT_EQ(file->Seek(-5), -5);
    // A position before the start is allowed for the moment: -5 + 7 gives 2.
    EXPECT_EQ(file->SeekRel(7), 2);
    EXPECT_EQ(fake.TotalCalls(), 0);
    EXPECT_EQ(file->SeekEnd(-1), 5);
    file->Rewind();
    EXPECT_EQ(file->Position(), 0);
    // The storage shrank the file behind this object's back: the known end still counts.
    fake.AddFile("/f", "ab");
    // The stat now answers 2 and the known end is 6; the larger one wins.
    EXPECT_EQ(file->Size(), 6u);
}

} // namespace
