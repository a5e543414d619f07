// The backup stream chunker and the backup context.
#include "file/backup_chunker.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "assert_reports.h"
#include "backup_test_support.h"
#include "file/backup_privileges.h"
#include "file/file_errors.h"

namespace {

using namespace backup_test;

// A hook that answers false from its n-th call on.
class StopHook : public ChunkNTBackupStreamCallback {
public:
    // With stopAt 2 the first call answers true and the second false. The refused count is
    // recorded too, so counts shows every call that was made.
    explicit StopHook(int stopAt) : m_stopAt(stopAt) {}
    bool Progress(uint64_t count) override {
        counts.push_back(count);
        return static_cast<int>(counts.size()) < m_stopAt;
    }
    std::vector<uint64_t> counts;

private:
    int m_stopAt;
};

TEST(BackupChunker, EmptyStreamWritesNothing) {
    // An input that ends before a header's first byte is a normal end, unlike one that ends inside
    // a header.
    MemoryInput input({});
    MemorySink sink;
    EXPECT_TRUE(ChunkNTBackupStream(&sink, &sink, input, nullptr, 0).IsSuccess());
    EXPECT_EQ(sink.writes, 0);
}

TEST(BackupChunker, ShortHeaderIsCorrupted) {
    // Seven bytes are fewer than the 20 of a stream header.
    MemoryInput input(Bytes(7, 1));
    MemorySink sink;
    const Common::Error e = ChunkNTBackupStream(&sink, &sink, input, nullptr, 0);
    EXPECT_EQ(e.GetCode(), FileError::Read);
    // Read errors may be nested, so the loop steps inward to the first reason with another code.
    // It also stops at a success value, which marks the end of the chain.
    Common::Error reason = e.GetReason();
    while (!reason.IsSuccess() && reason.GetCode() == FileError::Read) reason = reason.GetReason();
    EXPECT_EQ(reason.GetCode(), FileError::Corrupted);
    EXPECT_EQ(sink.writes, 0);
}

TEST(BackupChunker, LargeStreamIn64KiBPieces) {
    Bytes data = Header(BackupStreamId::Data, 200000, 10);
    // Header gives the 20 fixed bytes only; the body holds the 10 bytes of the name followed by
    // the 200000 bytes of data.
    const Bytes body = Pattern(200010, 1);
    Append(data, body);
    MemoryInput input(data);
    MemorySink sink;
    StopHook hook(1000);
    ASSERT_TRUE(ChunkNTBackupStream(&sink, nullptr, input, &hook, 0).IsSuccess());
    // The header is a piece of its own, then name and data share the pieces: 200010 bytes are
    // three times 65536 and a rest of 3402. The hook is told the size of each piece.
    EXPECT_EQ(sink.pieces, (std::vector<uint64_t>{20, 65536, 65536, 65536, 3402}));
    EXPECT_EQ(sink.bytes, data);
    EXPECT_EQ(hook.counts, (std::vector<uint64_t>{20, 65536, 65536, 65536, 3402}));
}

TEST(BackupChunker, SkipPositionDeliversOnlyWhatFollows) {
    Bytes data = Header(BackupStreamId::Data, 500, 10);
    const Bytes body = Pattern(510, 2);
    Append(data, body);
    MemoryInput input(data);
    MemorySink sink;
    // Position 100 lies behind the header (20), the name (10) and the first 70 data bytes. Of the
    // 530 bytes 430 remain, and they fit in one piece.
    ASSERT_TRUE(ChunkNTBackupStream(&sink, &sink, input, nullptr, 100).IsSuccess());
    EXPECT_EQ(sink.pieces, (std::vector<uint64_t>{430}));
    EXPECT_EQ(sink.bytes, Bytes(data.begin() + 100, data.end()));
}

TEST(BackupChunker, MissingSinksDropTheirStreams) {
    const Bytes security = Pattern(40, 3);
    Bytes data = Header(BackupStreamId::Data, 1000, 0);
    Append(data, Pattern(1000, 4));
    // A sparse block's data begins with an 8-byte offset, so a size of 8 is a block that has the
    // offset and no content.
    Bytes sparseOffsetOnly = Header(BackupStreamId::SparseBlock, 8, 0);
    Append(sparseOffsetOnly, Bytes(8, 0));
    Append(data, sparseOffsetOnly);
    // The name's length is given in bytes: two UTF-16 characters make 4.
    Bytes secStream = Header(BackupStreamId::Security, security.size(), 4);
    Append(secStream, Bytes{'n', 0, 'm', 0});
    Append(secStream, security);
    Append(data, secStream);
    struct Row {
        const char* what;
        uint32_t flags;
        Bytes expected;
    };
    // Sparse blocks go with the data streams: the first row drops them and the second keeps them,
    // while the security stream does the opposite.
    const Row rows[] = {
        {"no data sink", BackupFlags::NoDataStreams, secStream},
        {"data only", BackupFlags::DataOnly,
         Bytes(data.begin(), data.end() - static_cast<long>(secStream.size()))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MemoryInput input(data);
        MemorySink sink;
        ASSERT_TRUE(ChunkNTBackupStreamByFlags(&sink, input, row.flags, nullptr, 0).IsSuccess());
        EXPECT_EQ(sink.bytes, row.expected);
        // Dropped streams still have to be read to their end, or the next header would be looked
        // for in the middle of their data.
        EXPECT_EQ(input.Position(), data.size());
    }
}

TEST(BackupChunker, DamagedHeadersAreRefused) {
    struct Row {
        const char* what;
        Bytes header;
    };
    const Row rows[] = {
        {"name longer than any stream name", Header(BackupStreamId::Security, 0, kMaxBackupStreamName + 1)},
        {"sparse block shorter than its offset", Header(BackupStreamId::SparseBlock, 7, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes data = row.header;
        // Bytes behind the header make sure that the refusal comes from its values and not from an
        // input that ends too early.
        Append(data, Bytes(64, 0));
        MemoryInput input(data);
        MemorySink sink;
        const Common::Error e = ChunkNTBackupStream(nullptr, &sink, input, nullptr, 0);
        EXPECT_EQ(e.GetCode(), FileError::Read);
        EXPECT_EQ(e.GetReason().GetCode(), FileError::Corrupted);
        EXPECT_EQ(sink.writes, 0);
    }
    // At the bound the name is read and dropped without a sink.
    Bytes data = Header(BackupStreamId::Security, 0, kMaxBackupStreamName);
    Append(data, Bytes(kMaxBackupStreamName, 'x'));
    MemoryInput input(data);
    EXPECT_TRUE(ChunkNTBackupStream(nullptr, nullptr, input, nullptr, 0).IsSuccess());
    // The largest permitted name is consumed completely even though neither sink is there to take
    // it.
    EXPECT_EQ(input.Position(), data.size());
}

// A stream id outside the known ones is reported and handled like a stream that is not data.
TEST(BackupChunker, UnknownStreamIdIsReportedAndPassedOn) {
    Bytes data = Header(42, 5, 2);
    Append(data, Bytes{'n', 0, 1, 2, 3, 4, 5});
    // This stream has no sink. It shows that the chunker finds the next header after the unknown
    // stream, and that the data does not end up in the other sink.
    Append(data, Header(BackupStreamId::Data, 3, 0));
    Append(data, Bytes{7, 8, 9});
    const FileTest::AssertCapture reports;
    MemoryInput input(data);
    MemorySink other;
    ASSERT_TRUE(ChunkNTBackupStream(nullptr, &other, input, nullptr, 0).IsSuccess());
    // The unknown stream takes 20 bytes of header, 2 of name and 5 of data, 27 together, and is
    // passed on unchanged.
    EXPECT_EQ(other.bytes, Bytes(data.begin(), data.begin() + 27));
    // One report is expected, since the second header is valid. The condition is compared word for
    // word, so rewording the library's check means changing this text as well.
    EXPECT_EQ(reports.Conditions(),
              (std::vector<std::string>{
                  "header.StreamId >= BACKUP_DATA && header.StreamId <= BACKUP_SPARSE_BLOCK"}));
}

TEST(BackupChunker, FailuresOfSinkAndHook) {
    Bytes data = Header(BackupStreamId::Data, 100000, 0);
    Append(data, Pattern(100000, 5));
    {
        MemoryInput input(data);
        MemorySink sink;
        // A sink that cannot supply a piece is reported as out of memory, one level below the
        // outer error.
        sink.refuseCreate = true;
        EXPECT_EQ(ChunkNTBackupStream(&sink, nullptr, input, nullptr, 0).GetReason().GetCode(),
                  FileError::OutOfMemory);
    }
    {
        // Pieces without room for data: refused rather than looped on.
        Bytes small = Header(BackupStreamId::Data, 10, 0);
        Append(small, Bytes(10, 1));
        MemoryInput input(small);
        MemorySink sink;
        sink.emptyPieces = true;
        EXPECT_EQ(ChunkNTBackupStream(&sink, nullptr, input, nullptr, 0).GetReason().GetCode(),
                  FileError::OutOfMemory);
        // The refusal comes before the first write, so not even the header reaches the sink.
        EXPECT_EQ(sink.writes, 0);
        // Smaller pieces than asked for carry the data in their own size.
        MemoryInput again(small);
        MemorySink smaller;
        smaller.dataRoom = 7;
        ASSERT_TRUE(ChunkNTBackupStream(&smaller, nullptr, again, nullptr, 0).IsSuccess());
        // The room limits name and data but not the header, which stays whole at 20 bytes; the 10
        // data bytes are split into 7 and 3.
        EXPECT_EQ(smaller.pieces, (std::vector<uint64_t>{20, 7, 3}));
        EXPECT_EQ(smaller.bytes, small);
    }
    {
        MemoryInput input(data);
        MemorySink sink;
        // The first write is the header, so the failure hits the first piece of data. The sink's
        // own error stays available beneath the write error.
        sink.failAtWrite = 2;
        const Common::Error e = ChunkNTBackupStream(&sink, nullptr, input, nullptr, 0);
        EXPECT_EQ(e.GetReason().GetCode(), FileError::Write);
        EXPECT_EQ(e.GetReason().GetReason().GetCode(), FileError::DiskFull);
    }
    {
        MemoryInput input(data);
        MemorySink sink;
        StopHook hook(2);
        const Common::Error e = ChunkNTBackupStream(&sink, nullptr, input, &hook, 0);
        EXPECT_EQ(e.GetReason().GetCode(), FileError::Canceled);
        // The hook is asked after a piece is written, so the piece it refuses is already in the
        // sink.
        EXPECT_EQ(sink.pieces, (std::vector<uint64_t>{20, 65536}));
    }
}

// A repeat that starts at the delivered position yields every byte exactly once, although the
// failed attempt read further than it delivered.
TEST(BackupChunker, RepeatAfterFailureLosesAndRepeatsNothing) {
    Bytes data;
    for (unsigned i = 0; i < 3; ++i) {
        // The middle stream is not data and takes the other sink's path. The test passes the same
        // sink for both, so its bytes show the order across the two paths.
        Append(data,
               Header(i == 1 ? BackupStreamId::ExtendedAttributes : BackupStreamId::Data, 70000 + i, 6));
        Append(data, Pattern(70006 + i, 10 + i));
    }
    // The first stream goes out as 20, 65536 and 4470 bytes, so failures 1 to 3 fall inside it and
    // the later ones in the streams behind it.
    for (int failAt = 1; failAt <= 8; ++failAt) {
        SCOPED_TRACE(failAt);
        MemorySink sink;
        sink.failAtWrite = failAt;
        MemoryInput first(data);
        // Starts at a value that no byte count equals, so the check below fails if the chunker
        // leaves it unset.
        int64_t delivered = -1;
        ASSERT_FALSE(ChunkNTBackupStream(&sink, &sink, first, nullptr, 0, &delivered).IsSuccess());
        EXPECT_EQ(static_cast<uint64_t>(delivered), sink.bytes.size());
        // The piece that failed had already been read. Resuming from the input's position would
        // lose it, which is why the delivered count exists.
        EXPECT_GT(first.Position(), sink.bytes.size());
        sink.failAtWrite = 0;
        // The repeat reads a fresh input from its beginning and takes the delivered count as the
        // position to skip to. The sink keeps its bytes, so both attempts together must equal the
        // input.
        MemoryInput second(data);
        ASSERT_TRUE(ChunkNTBackupStream(&sink, &sink, second, nullptr, delivered).IsSuccess());
        EXPECT_EQ(sink.bytes, data);
    }
}

// Pieces smaller than a name cut it; a repeat after a failure between the two parts gives the
// rest of the name, not the data behind it.
TEST(BackupChunker, RepeatInsideACutNameLosesNothing) {
    Bytes data;
    Append(data, Header(BackupStreamId::ExtendedAttributes, 9, 10));
    Append(data, Pattern(19, 21));
    // The size covers the 8-byte offset and 5 bytes of content; the 6 bytes of the name are
    // counted separately. The body appended next has 19 bytes for this reason.
    Append(data, Header(BackupStreamId::SparseBlock, 8 + 5, 6));
    Append(data, Pattern(6 + 8 + 5, 22));
    // A run without failures counts the writes, so that the loop can let each of them fail once.
    // If the piece sizes change, the loop follows.
    MemorySink counter;
    counter.dataRoom = 4;
    MemoryInput whole(data);
    ASSERT_TRUE(ChunkNTBackupStream(&counter, &counter, whole, nullptr, 0).IsSuccess());
    for (int failAt = 1; failAt <= counter.writes; ++failAt) {
        SCOPED_TRACE(failAt);
        MemorySink sink;
        sink.dataRoom = 4;
        sink.failAtWrite = failAt;
        MemoryInput first(data);
        int64_t delivered = -1;
        // Also proves that the chosen write was reached; a run with fewer writes would succeed
        // here.
        ASSERT_FALSE(ChunkNTBackupStream(&sink, &sink, first, nullptr, 0, &delivered).IsSuccess());
        EXPECT_EQ(static_cast<uint64_t>(delivered), sink.bytes.size());
        sink.failAtWrite = 0;
        MemoryInput second(data);
        ASSERT_TRUE(ChunkNTBackupStream(&sink, &sink, second, nullptr, delivered).IsSuccess());
        EXPECT_EQ(sink.bytes, data);
    }
}

// ---- backup context ------------------------------------------------------------------------------

TEST(BackupContext, ProgressAndCancel) {
    // Without a callback there is nobody to report to: progress is accepted and the total stays at
    // 0.
    BackupContext alone(nullptr, u"/x", true);
    EXPECT_TRUE(alone.Progress(10));
    EXPECT_EQ(alone.Total(), 0u);

    ScriptedCallback callback;
    BackupContext context(&callback, u"/x", true);
    EXPECT_TRUE(context.Progress(10));
    EXPECT_TRUE(context.Progress(5));
    // The callback gets running totals, not the single counts.
    EXPECT_EQ(callback.reports, (std::vector<uint64_t>{10, 15}));
    callback.cancel = true;
    EXPECT_FALSE(context.Progress(7));
    // A refused count is not added, so the total stays at what was last accepted.
    EXPECT_EQ(context.Total(), 15u);
    EXPECT_EQ(callback.reports.size(), 2u);
}

TEST(BackupContext, ProgressHalfReportsHalfThenCountsAll) {
    struct Row {
        uint64_t count, reported, total;
    };
    // Half is rounded down for the report, while the total takes the full count. From 100, a count
    // of 5 reports 102 and ends at 105, and a count of 1 reports 100 and ends at 101.
    for (const Row& row : {Row{5, 102, 105}, Row{1001, 600, 1101}, Row{1, 100, 101}}) {
        SCOPED_TRACE(row.count);
        ScriptedCallback callback;
        BackupContext context(&callback, u"/x", false);
        context.Count(100);
        EXPECT_TRUE(context.ProgressHalf(row.count));
        EXPECT_EQ(callback.reports.back(), row.reported);
        EXPECT_EQ(context.Total(), row.total);
    }
    ScriptedCallback callback;
    callback.cancel = true;
    BackupContext context(&callback, u"/x", false);
    EXPECT_FALSE(context.ProgressHalf(9));
    // The first half of 9 is 4, which is refused and not counted; the other 5 are added all the
    // same.
    EXPECT_EQ(context.Total(), 5u);
    EXPECT_TRUE(callback.reports.empty());
}

TEST(BackupContext, ErrorsAndQuestions) {
    const Common::Error reason = MakeFileError(TRACE_LOCATION_NAMED("test"), FileError::Read);
    for (bool backup : {true, false}) {
        BackupContext context(nullptr, u"/data/f", backup);
        const Common::Error e = context.MakeError(TRACE_LOCATION_NAMED("test"), reason, 3);
        // The context's direction selects the outer code, and the cause is kept beneath it as the
        // reason.
        EXPECT_EQ(e.GetCode(), backup ? FileError::Backup : FileError::Recovery);
        EXPECT_EQ(Common::WString(e.GetWString("Path")), u"/data/f");
        EXPECT_EQ(e.GetNumber("Hints"), 3u);
        EXPECT_EQ(e.GetReason().GetCode(), FileError::Read);
        // Without a callback the restore writes without security and gives up a lost stream.
        EXPECT_EQ(context.AskForSecurityWriting(reason), BackupDecision::GoOn);
        EXPECT_EQ(context.ProcessAlternateStreamError(), BackupDecision::GoOn);
    }
    ScriptedCallback callback;
    // Answers are handed out in the order of the questions and come back to the caller unchanged.
    callback.answers = {0, 1};
    BackupContext context(&callback, u"/data/f", false);
    EXPECT_EQ(context.AskForSecurityWriting(reason), 0);
    EXPECT_EQ(context.ProcessAlternateStreamError(), 1);
    // Each question carries its own error code, by which a callback can tell the two apart.
    EXPECT_EQ(callback.asked, (std::vector<uint32_t>{FileError::SecurityWrite, FileError::AlternateStream}));
}

TEST(BackupContext, PiecesFromTheFactory) {
    file_backup_raw_data_factory factory;
    const unsigned char bytes[3] = {1, 2, 3};
    // The caller owns the piece that comes back, so a unique_ptr takes it at once.
    std::unique_ptr<raw_data> piece(CreateRawData(factory, bytes, 3));
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->size, 3u);
    EXPECT_EQ(piece->capacity, 3u);
    EXPECT_EQ(piece->offset, 0u);
    EXPECT_EQ(Bytes(piece->Data(), piece->Data() + 3), Bytes({1, 2, 3}));
    // Null bytes with length 0 give a real piece of size 0, not a null pointer.
    std::unique_ptr<raw_data> empty(CreateRawData(factory, nullptr, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 0u);
}

// Drops every capability of this (forked) process, then asks for the rights: 0 when each answer
// is what it should be.
int AskWithoutCapabilities() {
    // Process id 0 means the calling thread. This version of the interface describes 64
    // capabilities in two 32-bit halves, hence the two data elements below.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capset, &header, data) != 0) return 2;
    // Both rights are requested before the loop body runs, and both have to be refused in the same
    // way.
    for (const Common::Error& e : {EnableBackupPrivilege(), EnableRestorePrivilege()}) {
        if (e.GetCode() != FileError::AccessDenied) return 3;
        if (std::string(e.GetString("function")) != "AdjustTokenPrivileges") return 4;
        if (e.GetReason().GetNumber("code") != 0x80070514u) return 5;
    }
    return EnableSecurityPrivilege().IsSuccess() ? 0 : 6;
}

// A thread without the capabilities that stand for a right is told so as the system tells a
// user without the privilege; the security right needs none.
TEST(BackupPrivileges, MissingCapabilitiesAreRefused) {
    EXPECT_TRUE(EnablePrivilege("SeSecurityPrivilege").IsSuccess());
    const Common::Error unknown = EnablePrivilege("SeNoSuchPrivilege");
    EXPECT_EQ(unknown.GetCode(), FileError::AccessDenied);
    // An unknown name already fails at the lookup, so the error names a different function than a
    // known right that is refused.
    EXPECT_STREQ(unknown.GetString("function"), "LookupPrivilegeValue");
    // The statement runs in a child process. _Exit passes the result on without running exit
    // handlers or static destructors there.
    EXPECT_EXIT(std::_Exit(AskWithoutCapabilities()), ::testing::ExitedWithCode(0), "");
}

} // namespace
