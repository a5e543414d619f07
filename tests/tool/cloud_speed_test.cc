// The speed test over an in-memory storage on a fake clock, and FormatSize.
#include "tool/cloud_speed.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/thread/stop_request.h"
#include "fake_storage.h"
#include "support/mappings.h"
#include "thrown_code.h"
#include "tool/interrupt.h"

namespace {

using ToolTest::FakeDir;
using ToolTest::FakeState;

constexpr uint64_t GiB = 1073741824;
constexpr uint64_t MiB = 1048576;

TEST(ToolFormatSize, Table) {
    EXPECT_EQ(Tool::FormatSize(1023), "1023");
    EXPECT_EQ(Tool::FormatSize(1024), "1 kB");
    EXPECT_EQ(Tool::FormatSize(1536), "1.5 kB");
    EXPECT_EQ(Tool::FormatSize(134217728), "128 MB");
    EXPECT_EQ(Tool::FormatSize(1073741824), "1 GB");
    EXPECT_EQ(Tool::FormatSize(0), "0");
    EXPECT_EQ(Tool::FormatSize(-5), "-5");
    EXPECT_EQ(Tool::FormatSize(1048575), "1024 kB"); // just below the next unit
    EXPECT_EQ(Tool::FormatSize(INT64_MAX), "8 EB");
}

// Runs the test with the progress written to a temporary file, which the result holds.
struct TestRun {
    std::string Progress;
    Common::Error Error;
};

TestRun RunTest(FakeState& state, const std::string& server = "") {
    TestRun run;
    FILE* progress = std::tmpfile();
    {
        FakeDir root(state, true);
        try {
            Tool::TestCloudSpeed(&root, state.Clock, progress, server);
        } catch (const Common::Error& error) {
            run.Error = error;
        }
    }
    std::rewind(progress);
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, progress)) > 0) run.Progress.append(buffer, n);
    std::fclose(progress);
    return run;
}

// Everything written to `file` so far.
std::string Contents(FILE* file) {
    std::fflush(file);
    std::string text;
    char buffer[8192];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fileno(file), buffer, sizeof buffer, at)) > 0; at += n)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

std::size_t Count(const std::string& text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

FakeState Storage(uint64_t free) {
    FakeState state;
    state.Total = 10 * GiB;
    state.Free = free;
    state.Available = free;
    return state;
}

TEST(ToolSpeedTest, TwoGibibytesFreeRunsUpToOneGibibyte) {
    FakeState state = Storage(2 * GiB);
    state.WriteCostMs = 1; // fast storage: the size limit ends the writing, not the clock
    const TestRun run = RunTest(state);
    ASSERT_TRUE(run.Error.IsSuccess()) << Common::FormatErrorUtf8(run.Error);
    EXPECT_EQ(state.Writes, 1024);
    EXPECT_EQ(state.Reads, 256); // 4 MiB each
    EXPECT_EQ(Count(run.Progress, '.'), 1024u + 256u);
    EXPECT_EQ(Count(run.Progress, ':'), 8u); // one per 128 MiB, no extra flush at a multiple
    EXPECT_EQ(state.Flushes, 8);
    // The test file is gone, deleted after it was closed; nothing is left open.
    EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), 0u);
    ASSERT_EQ(state.Removed.size(), 1u);
    EXPECT_EQ(state.Removed[0].second, 0);
    EXPECT_EQ(state.RemoveCancelDescriptors, std::vector<int>{-1}); // the run's clean-up
    EXPECT_EQ(state.OpenFiles, 0);
    EXPECT_EQ(state.OpenFolders, 0);
    EXPECT_EQ(state.OpenIterators, 0);
}

TEST(ToolSpeedTest, JustBelowTwoGibibytesSkips) {
    FakeState state = Storage(2 * GiB - 1);
    const TestRun run = RunTest(state);
    EXPECT_TRUE(run.Error.IsSuccess());
    EXPECT_EQ(state.Writes, 0);
    EXPECT_TRUE(state.Removed.empty());
    EXPECT_TRUE(run.Progress.empty());
    EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), 0u); // never created
}

TEST(ToolSpeedTest, LargeFreeSpaceIsCappedAtFourGibibytes) {
    FakeState state = Storage(100 * GiB);
    state.WriteCostMs = 0; // the clock never ends it
    state.ReadCostMs = 0;
    const TestRun run = RunTest(state);
    ASSERT_TRUE(run.Error.IsSuccess());
    EXPECT_EQ(state.Writes, 4096);
    EXPECT_EQ(state.Reads, 1024);
}

TEST(ToolSpeedTest, WritingStopsAtSixtySecondsAndReadingAtOneHundredTwenty) {
    FakeState state = Storage(100 * GiB);
    state.WriteCostMs = 100; // 600 writes fit into 60 s
    state.ReadCostMs = 1000; // reading is slow: 60 s are left for it
    const TestRun run = RunTest(state);
    ASSERT_TRUE(run.Error.IsSuccess());
    EXPECT_EQ(state.Writes, 600);
    // 60 s left after writing, 1 s per read: 60 reads of the 150 that 600 MiB need.
    EXPECT_EQ(state.Reads, 60);
    EXPECT_EQ(Count(run.Progress, ':'), 5u); // 4 at 128 MiB boundaries, one after a partial block
    EXPECT_EQ(state.Removed.size(), 1u);
}

TEST(ToolSpeedTest, LeftoverTestFileIsDeletedBeforeTheReport) {
    FakeState state = Storage(GiB); // the test itself is skipped
    state.FolderOne[u"TESTDATA.DAT"] = {file_type::File, 5 * MiB};
    const TestRun run = RunTest(state);
    EXPECT_TRUE(run.Error.IsSuccess());
    ASSERT_EQ(state.Removed.size(), 1u);
    EXPECT_EQ(state.Removed[0].first, u"TESTDATA.DAT");
    // A step of the run, not its clean-up: a stop ends it.
    EXPECT_EQ(state.RemoveCancelDescriptors, std::vector<int>{Common::StopRequestDescriptor()});
    EXPECT_EQ(state.OpenIterators, 0);
}

// A test file that the storage holds for another handle is asked for again every half second
// until the bound has passed (a check that was killed leaves its lock for a few seconds): deleted
// within it, the test runs; still held, it is another check's, left as it is, and the test is
// skipped without a file of its own made. A stop ends the wait.
TEST(ToolSpeedTest, ALeftoverHeldForAnotherHandleIsWaitedForWithinTheBoundThenLeftAlone) {
    using Tool::SpeedTest::kHeldFileRetryMs;
    using Tool::SpeedTest::kHeldFileWaitMs;
    constexpr int kRetries = static_cast<int>(kHeldFileWaitMs / kHeldFileRetryMs);
    struct Case {
        const char* Name;
        int Held; // removals refused as held
        bool Stop;
        bool Ran;
    };
    for (const Case& c : {Case{"released after three retries", 3, false, true},
                          Case{"released at the last retry", kRetries, false, true},
                          Case{"held past the bound", kRetries + 1, false, false},
                          Case{"a stop during the wait", 1000, true, false}}) {
        SCOPED_TRACE(c.Name);
        FakeState state = Storage(2 * GiB);
        state.FolderOne[u"TESTDATA.DAT"] = {file_type::File, 150 * MiB};
        state.RemovesHeld = c.Held;
        if (c.Stop) Tool::Testing::RequestStop();
        const int64_t start = state.Clock.now;
        const TestRun run = RunTest(state);
        Tool::Testing::ResetStop();
        EXPECT_EQ(run.Error.GetCode(), c.Stop ? Common::kErrorStopRequested : 0u);
        EXPECT_EQ(state.Creates, c.Ran ? 1 : 0);
        EXPECT_EQ(state.Writes > 0, c.Ran);
        if (c.Ran) {
            // The leftover deleted after the retries, then the test's own file at its end.
            ASSERT_EQ(state.Removed.size(), static_cast<size_t>(c.Held + 2));
            EXPECT_EQ(state.Clock.pauses, c.Held);
            EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), 0u);
        } else {
            // Asked once and at each retry, then left as it was: never replaced, never written.
            EXPECT_EQ(state.Removed.size(), c.Stop ? 1u : static_cast<size_t>(kRetries + 1));
            EXPECT_EQ(state.Clock.pauses, c.Stop ? 1 : kRetries);
            ASSERT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), 1u);
            EXPECT_EQ(state.FolderOne[u"TESTDATA.DAT"].Size, 150 * MiB);
            EXPECT_TRUE(run.Progress.empty());
        }
        if (!c.Stop && !c.Ran) {
            EXPECT_EQ(state.Clock.now - start, kHeldFileWaitMs);
        }
        EXPECT_EQ(state.OpenFiles, 0);
        EXPECT_EQ(state.OpenFolders, 0);
        EXPECT_EQ(state.OpenIterators, 0);
        EXPECT_TRUE(Tool::Testing::LeftLines("").empty());
    }
}

// A leftover whose deletion fails otherwise is not waited for: the clean-up's warning names it and
// the test is skipped, whatever the free space says (the file takes some of it).
TEST(ToolSpeedTest, ALeftoverThatCannotBeDeletedSkipsTheTest) {
    FakeState state = Storage(2 * GiB);
    state.FolderOne[u"TESTDATA.DAT"] = {file_type::File, 150 * MiB};
    state.FailRemove = true;
    const TestRun run = RunTest(state);
    EXPECT_TRUE(run.Error.IsSuccess()) << Common::FormatErrorUtf8(run.Error);
    EXPECT_EQ(state.Removed.size(), 1u);
    EXPECT_EQ(state.Clock.pauses, 0);
    EXPECT_EQ(state.Creates, 0);
    EXPECT_EQ(state.FolderOne[u"TESTDATA.DAT"].Size, 150 * MiB);
}

// Another check that makes its test file after this one looked: met at the space query (its file
// takes the space) it is waited for as a leftover and left alone; met at the creation (the storage
// refuses the lock of a file held for another handle), nothing is deleted. Neither is an error.
TEST(ToolSpeedTest, AnotherChecksTestFileMadeAfterTheLookIsLeftAlone) {
    {
        SCOPED_TRACE("at the space query");
        FakeState state = Storage(2 * GiB - 3 * MiB);
        state.RemovesHeld = 1000;
        state.OnDriveSize = [&] { state.FolderOne[u"TESTDATA.DAT"] = {file_type::File, 3 * MiB}; };
        const TestRun run = RunTest(state);
        EXPECT_TRUE(run.Error.IsSuccess()) << Common::FormatErrorUtf8(run.Error);
        EXPECT_EQ(state.Creates, 0);
        EXPECT_EQ(state.Clock.pauses,
                  static_cast<int>(Tool::SpeedTest::kHeldFileWaitMs / Tool::SpeedTest::kHeldFileRetryMs));
        EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), 1u);
    }
    {
        SCOPED_TRACE("at the creation");
        FakeState state = Storage(2 * GiB);
        state.FailCreate = FakeState::CreateFault::Held;
        const TestRun run = RunTest(state);
        EXPECT_TRUE(run.Error.IsSuccess()) << Common::FormatErrorUtf8(run.Error);
        EXPECT_EQ(state.Creates, 1);
        EXPECT_TRUE(state.Removed.empty());
        EXPECT_EQ(state.Writes, 0);
        EXPECT_TRUE(run.Progress.empty());
        EXPECT_TRUE(Tool::Testing::LeftLines("").empty());
        EXPECT_EQ(state.OpenFiles, 0);
    }
}

// The measured phases end once, before the clean-up closes and deletes the file: after the read,
// after a failure or a stop that ended them; never for a test that did not begin.
TEST(ToolSpeedTest, TheMeasuredPhasesEndOnceBeforeTheCleanUp) {
    struct Case {
        const char* Name;
        uint64_t Free;
        int FailWriteAt, StopAtRead;
        int Calls;
    };
    for (const Case& c : {Case{"whole test", 2 * GiB, -1, -1, 1}, Case{"write failure", 2 * GiB, 3, -1, 1},
                          Case{"stop while reading", 2 * GiB, -1, 2, 1}, Case{"skipped", GiB, -1, -1, 0}}) {
        SCOPED_TRACE(c.Name);
        FakeState state = Storage(c.Free);
        state.FailWriteAt = c.FailWriteAt;
        state.StopAtRead = c.StopAtRead;
        int calls = 0;
        std::vector<std::pair<int, size_t>> atCall; // files open, removals made
        FILE* progress = std::tmpfile();
        {
            FakeDir root(state, true);
            try {
                Tool::TestCloudSpeed(&root, state.Clock, progress, "", [&] {
                    ++calls;
                    atCall.emplace_back(state.OpenFiles, state.Removed.size());
                });
            } catch (const Common::Error&) {
            }
        }
        std::fclose(progress);
        Tool::Testing::ResetStop();
        EXPECT_EQ(calls, c.Calls);
        if (c.Calls > 0) {
            // The file still open, nothing deleted yet.
            EXPECT_EQ(atCall[0], (std::pair<int, size_t>{1, 0u}));
            EXPECT_EQ(state.Removed.size(), 1u);
        }
    }
}

TEST(ToolSpeedTest, WriteFailureClosesDeletesAndPassesTheError) {
    FakeState state = Storage(2 * GiB);
    state.FailWriteAt = 3;
    const TestRun run = RunTest(state);
    EXPECT_EQ(run.Error.GetCode(), 0x25E0019u);
    EXPECT_EQ(run.Error.GetReason().GetCode(), 0x40003u);
    ASSERT_EQ(state.Removed.size(), 1u);
    EXPECT_EQ(state.Removed[0].second, 0); // closed before it was deleted
    EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), 0u);
    EXPECT_EQ(state.OpenFiles, 0);
    EXPECT_EQ(state.OpenFolders, 0);
}

// The server named while the clean-up waits is a host of the service's list: shown without a
// control.
TEST(ToolSpeedTest, TheServerTheCleanUpWaitsForIsShownWithoutControls) {
    FakeState state = Storage(2 * GiB);
    state.FailRemove = true;
    RunTest(state, "stor\x1b[2J\rage.example:443");
    ASSERT_EQ(state.LeftAtClose.size(), 1u);
    ASSERT_EQ(state.LeftAtClose[0].size(), 1u);
    EXPECT_NE(state.LeftAtClose[0][0].find("server stor?[2J?age.example:443 to answer the closing"),
              std::string::npos)
        << state.LeftAtClose[0][0];
}

TEST(ToolSpeedTest, AFailedDeletionIsReportedAndEndsNothing) {
    // After a complete test and after a failed one: the run goes on as it would have. While the
    // storage is asked to delete the file, an ending that cannot wait would say so: the storage
    // may complete the deletion after the process has ended.
    for (int failWriteAt : {-1, 3}) {
        SCOPED_TRACE(failWriteAt);
        FakeState state = Storage(2 * GiB);
        state.FailRemove = true;
        state.FailWriteAt = failWriteAt;
        const TestRun run = RunTest(state);
        EXPECT_EQ(run.Error.GetCode(), failWriteAt < 0 ? 0u : 0x25E0019u);
        ASSERT_EQ(state.Removed.size(), 1u);
        EXPECT_EQ(state.LeftAtRemove[0],
                  std::vector<std::string>{
                      "TESTDATA.DAT could not be deleted from the cloud storage: ; the clean-up "
                      "was waiting for the cloud storage server to answer the deletion of the "
                      "test file; its deletion was under way and may have completed\r\n"});
        // Closed first, the storage asked to close it meanwhile.
        ASSERT_EQ(state.LeftAtClose.size(), 1u);
        EXPECT_EQ(state.LeftAtClose[0],
                  std::vector<std::string>{
                      "TESTDATA.DAT could not be deleted from the cloud storage: ; the clean-up "
                      "was waiting for the cloud storage server to answer the closing of the "
                      "test file\r\n"});
        EXPECT_TRUE(Tool::Testing::LeftLines("").empty());     // the run is over: nothing named
        EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), 1u); // still there
        EXPECT_EQ(state.OpenFiles, 0);
        EXPECT_EQ(state.OpenFolders, 0);
    }
    FakeState state;
    state.FolderOne[u"TESTDATA.DAT"] = {file_type::File, 5};
    state.FailRemove = true;
    FakeDir folder(state, false);
    EXPECT_FALSE(Tool::DeleteFile(&folder, "TESTDATA.DAT"));
    EXPECT_FALSE(folder.HasError()); // the warning took the error
    state.FailRemove = false;
    EXPECT_TRUE(Tool::DeleteFile(&folder, "TESTDATA.DAT"));
    EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), 0u);
    // A file that is not there is none left: no warning, no error kept.
    EXPECT_TRUE(Tool::DeleteFile(&folder, "TESTDATA.DAT"));
    EXPECT_FALSE(folder.HasError());
    EXPECT_EQ(state.Removed.size(), 3u);
}

// From the creation's request on, a failure deletes the test file, closed first: also when the
// storage made the file and then failed the step right after (its size, its lock). A deletion
// refused then leaves it (the warning names it); a creation refused leaves nothing to delete.
TEST(ToolSpeedTest, AFailureRightAfterTheCreationDeletesTheFile) {
    using Fault = FakeState::CreateFault;
    struct Case {
        const char* Name;
        Fault Create;
        bool FailRemove;
        uint32_t Cause;
        bool Left;
    };
    for (const Case& c :
         {Case{"made, then failing", Fault::FailsWhenMade, false, 0x40001, false},
          Case{"made, then failing, deletion refused", Fault::FailsWhenMade, true, 0x40001, true},
          Case{"creation refused", Fault::Refused, false, 0x40007, false}}) {
        SCOPED_TRACE(c.Name);
        FakeState state = Storage(2 * GiB);
        state.FailCreate = c.Create;
        state.FailRemove = c.FailRemove;
        const TestRun run = RunTest(state);
        EXPECT_FALSE(Common::Error::FindCode(run.Error, c.Cause).IsSuccess())
            << Common::FormatErrorUtf8(run.Error);
        EXPECT_EQ(state.Writes, 0);
        EXPECT_TRUE(run.Progress.empty());
        ASSERT_EQ(state.Removed.size(), 1u);
        EXPECT_EQ(state.Removed[0].first, u"TESTDATA.DAT");
        EXPECT_EQ(state.Removed[0].second, 0); // closed before it was deleted
        EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), c.Left ? 1u : 0u);
        EXPECT_EQ(state.OpenFiles, 0);
        EXPECT_EQ(state.OpenFolders, 0);
    }
}

// The random fill looks at a stop between its blocks: a stop asked for ends it before the buffer
// is filled. Without one it fills the buffer to its end.
TEST(ToolSpeedTest, RandomFillStopsBetweenBlocks) {
    const std::size_t size = 3 * Tool::SpeedTest::kRandomBlockSize;
    ToolTest::FakeClock clock;
    const auto lastBlockUntouched = [&](const Tool::SpeedTestBuffer& buffer) {
        return std::all_of(buffer.end() - static_cast<std::ptrdiff_t>(Tool::SpeedTest::kRandomBlockSize),
                           buffer.end(), [](uint8_t b) { return b == 0; });
    };
    Tool::SpeedTestBuffer buffer(size, 0);
    Tool::Testing::RequestStop();
    EXPECT_EQ(ToolTest::ThrownCode([&] { Tool::RandomizeVector(buffer, clock); }),
              Common::kErrorStopRequested);
    Tool::Testing::ResetStop();
    EXPECT_TRUE(lastBlockUntouched(buffer));

    Tool::RandomizeVector(buffer, clock);
    EXPECT_FALSE(lastBlockUntouched(buffer));
}

// The buffer asks for large pages: the first touch of 128 MiB in pages of 4 KiB takes longer than
// generating the bytes.
TEST(ToolSpeedTest, TheBufferAsksForLargePages) {
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0)
        GTEST_SKIP() << "the kernel has no large pages for anonymous memory";
    Tool::SpeedTestBuffer buffer(Tool::SpeedTest::kRandomBufferSize);
    EXPECT_TRUE(TestSupport::LargePagesAdvised(buffer.data() + buffer.size() / 2));
}

// The address ranges this process has mapped, in order, each of mappings that follow one another
// without a gap (a buffer whose pages were given different advice is several mappings).
using Ranges = std::vector<std::pair<uintptr_t, uintptr_t>>;
Ranges Mapped() {
    Ranges ranges;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        uintptr_t start = 0, end = 0;
        char dash = 0;
        if (!(fields >> std::hex >> start >> dash >> end)) continue;
        if (!ranges.empty() && ranges.back().second == start)
            ranges.back().second = end;
        else
            ranges.emplace_back(start, end);
    }
    return ranges;
}

// The largest stretch mapped now that was not mapped in `before`, and how many of its bytes are
// resident.
struct Stretch {
    uint64_t Size = 0;
    uint64_t Resident = 0;
};
Stretch LargestNewStretch(const Ranges& before) {
    Ranges added;
    for (auto [start, end] : Mapped()) {
        for (const auto& [oldStart, oldEnd] : before) {
            if (oldEnd <= start || oldStart >= end) continue;
            if (oldStart > start) added.emplace_back(start, oldStart);
            start = std::max(start, oldEnd);
            if (start >= end) break;
        }
        if (start < end) added.emplace_back(start, end);
    }
    Stretch largest;
    for (const auto& [start, end] : added) {
        if (end - start <= largest.Size) continue;
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> pages((end - start + page - 1) / page);
        if (::mincore(reinterpret_cast<void*>(start), end - start, pages.data()) != 0) continue;
        largest = {end - start,
                   page * static_cast<uint64_t>(std::count_if(pages.begin(), pages.end(),
                                                              [](unsigned char p) { return p & 1; }))};
    }
    return largest;
}

// A clock that asks for a stop at its first reading (right after "Create temporary file on cloud
// storage...OK") and, at the next (the start of the fill), finds the buffer: the largest stretch
// mapped since the first.
class StopAtFirstReading : public Tool::SpeedTestClock {
public:
    int64_t Milliseconds() override {
        if (++Readings == 1) {
            m_before = Mapped();
            Tool::Testing::RequestStop();
        } else if (Readings == 2) {
            Buffer = LargestNewStretch(m_before);
        }
        return 1000;
    }
    int Readings = 0;
    Stretch Buffer;

private:
    Ranges m_before;
};

// A stop right after the test file was made ends the test before the random buffer's first block,
// and nothing before that block touches the buffer's 128 MiB (a zero-fill would, for a second on
// a slow machine, without a look at the stop): the memory resident when the fill starts is not
// the buffer's. The file is deleted, nothing was written.
TEST(ToolSpeedTest, AStopRightAfterTheFileWasMadeDoesNotWaitForTheBuffer) {
    FakeState state = Storage(2 * GiB);
    StopAtFirstReading clock;
    FILE* progress = std::tmpfile();
    {
        FakeDir root(state, true);
        EXPECT_EQ(ToolTest::ThrownCode([&] { Tool::TestCloudSpeed(&root, clock, progress); }),
                  Common::kErrorStopRequested);
    }
    std::fclose(progress);
    Tool::Testing::ResetStop();
    // Read when the test began to time itself, then at the start of the fill: the buffer was
    // mapped in between, and few of its pages are resident. Only its own pages are looked at,
    // whatever else the process allocates meanwhile.
    ASSERT_EQ(clock.Readings, 2);
    ASSERT_GE(clock.Buffer.Size, Tool::SpeedTest::kRandomBufferSize);
    EXPECT_LT(clock.Buffer.Resident, 32 * MiB);
    EXPECT_EQ(state.Writes, 0);
    ASSERT_EQ(state.Removed.size(), 1u);
    EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), 0u);
    EXPECT_EQ(state.OpenFiles, 0);
}

TEST(ToolSpeedTest, AnyExceptionClosesAndDeletesTheTestFile) {
    FakeState state = Storage(2 * GiB);
    state.ThrowWriteAt = 2;
    FILE* progress = std::tmpfile();
    {
        FakeDir root(state, true);
        EXPECT_THROW(Tool::TestCloudSpeed(&root, state.Clock, progress), std::bad_alloc);
    }
    std::fclose(progress);
    ASSERT_EQ(state.Removed.size(), 1u);
    EXPECT_EQ(state.Removed[0].second, 0);
    EXPECT_EQ(state.OpenFiles, 0);
    EXPECT_EQ(state.OpenFolders, 0);
}

// A stop asked for during the write or the read phase ends the test before the next block: the
// file is closed and deleted (as clean-up, which the stop does not end), and the stop is passed
// on; a deletion the storage refuses leaves the file, which the output names. The progress marks'
// line is ended before the clean-up says anything (its "Attempt to delete ..." line, the warning
// of a file left, the error): those start on a line of their own.
TEST(ToolSpeedTest, AStopOrFailureEndsTheTestBetweenBlocksDeletesTheFileOnALineOfItsOwn) {
    struct Case {
        const char* Name;
        int StopAtWrite, StopAtRead;
        bool FailRemove;
    };
    for (const Case& c : {Case{"write phase", 3, -1, false}, Case{"read phase", -1, 2, false},
                          Case{"refused delete", 3, -1, true}, Case{"write failure", -1, -1, false}}) {
        SCOPED_TRACE(c.Name);
        FakeState state = Storage(2 * GiB);
        state.StopAtWrite = c.StopAtWrite;
        state.StopAtRead = c.StopAtRead;
        state.FailRemove = c.FailRemove;
        const bool failure = c.StopAtWrite < 0 && c.StopAtRead < 0;
        if (failure) state.FailWriteAt = 3;
        FILE* progress = std::tmpfile();
        state.Progress = progress;
        {
            FakeDir root(state, true);
            EXPECT_EQ(ToolTest::ThrownCode([&] { Tool::TestCloudSpeed(&root, state.Clock, progress); }),
                      failure ? 0x25E0019u : Common::kErrorStopRequested);
        }
        const std::string shown = Contents(progress);
        std::fclose(progress);
        // Marks were written, and their line ended before the removal.
        ASSERT_EQ(state.ProgressAtRemove.size(), 1u);
        const std::string beforeRemoval = shown.substr(0, static_cast<size_t>(state.ProgressAtRemove[0]));
        EXPECT_NE(beforeRemoval.find('.'), std::string::npos) << shown;
        ASSERT_FALSE(beforeRemoval.empty());
        EXPECT_EQ(beforeRemoval.back(), '\n') << shown;
        Tool::Testing::ResetStop();
        // Stopped at the next block: no more calls than the one that saw the stop.
        if (failure) {
            EXPECT_EQ(state.Writes, 4);
        } else if (c.StopAtWrite >= 0) {
            EXPECT_EQ(state.Writes, c.StopAtWrite + 1);
        } else {
            EXPECT_EQ(state.Reads, c.StopAtRead + 1);
        }
        ASSERT_EQ(state.Removed.size(), 1u);
        EXPECT_EQ(state.Removed[0].second, 0); // closed before it was deleted
        EXPECT_EQ(state.RemoveCancelDescriptors, std::vector<int>{-1});
        EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), c.FailRemove ? 1u : 0u);
        EXPECT_EQ(state.OpenFiles, 0);
        EXPECT_EQ(state.OpenFolders, 0);
    }
}

// On standard output the marks tell an ending that cannot wait where the line stands: in the
// middle of it after each mark, at its start after the line end of a flush and of the read phase
// (or of a stop's clean-up), and at its start once the test is over. Standard output is a file of
// the case's own meanwhile.
TEST(ToolSpeedTest, TheMarksOnStandardOutputTellAnEndingThatCannotWaitWhereTheLineStands) {
    for (const int stopAtWrite : {-1, 3}) {
        SCOPED_TRACE(stopAtWrite < 0 ? "whole test" : "stopped");
        FakeState state = Storage(2 * GiB);
        // The write phase's 60 s end after 150 writes (one flush on the way).
        state.WriteCostMs = 400;
        state.StopAtWrite = stopAtWrite;
        FILE* shown = std::tmpfile();
        ASSERT_NE(shown, nullptr);
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ASSERT_GE(saved, 0);
        ASSERT_EQ(::dup2(fileno(shown), STDOUT_FILENO), STDOUT_FILENO);
        EXPECT_FALSE(Tool::Testing::StdoutMidLine());
        {
            FakeDir root(state, true);
            try {
                Tool::TestCloudSpeed(&root, state.Clock, stdout);
            } catch (const Common::Error&) {
            }
        }
        const bool midLineAfter = Tool::Testing::StdoutMidLine();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        const std::string text = Contents(shown);
        std::fclose(shown);
        Tool::Testing::ResetStop();

        const std::size_t writes = stopAtWrite < 0 ? 150 : 4;
        ASSERT_EQ(state.MidLineAtWrite.size(), writes);
        EXPECT_EQ(Count(text, '.'), writes + static_cast<std::size_t>(state.Reads)) << text.substr(0, 200);
        EXPECT_FALSE(state.MidLineAtWrite[0]) << "before the first mark";
        for (std::size_t i = 1; i < writes; ++i) {
            // Each 128th write follows the flush's ":\n".
            const bool afterFlush = i % 128 == 0;
            EXPECT_EQ(state.MidLineAtWrite[i], !afterFlush) << "write " << i;
        }
        EXPECT_EQ(state.MidLineAtRemove, std::vector<bool>{false});
        EXPECT_FALSE(midLineAfter);
    }
}

TEST(ToolSpeedTest, NoFolderOneThrowsTheRootsError) {
    FakeState state = Storage(2 * GiB);
    state.HasFolderOne = false;
    const TestRun run = RunTest(state);
    EXPECT_EQ(run.Error.GetCode(), 0x40006u);
    EXPECT_EQ(state.Writes, 0);
}

TEST(ToolSpeedTest, FailedSpaceQueryEndsTheTestWithTheRootsError) {
    // Not reported as a storage without free space: the test fails with the query's error, and
    // no test file is made.
    FakeState state = Storage(2 * GiB);
    state.FailDriveSize = true;
    const TestRun run = RunTest(state);
    EXPECT_EQ(run.Error.GetCode(), 0x25E0019u);
    EXPECT_EQ(run.Error.GetReason().GetCode(), 0x40003u);
    EXPECT_EQ(state.Writes, 0);
    EXPECT_TRUE(state.Removed.empty());
    EXPECT_EQ(state.FolderOne.count(u"TESTDATA.DAT"), 0u);
    EXPECT_EQ(state.OpenFolders, 0);
}

TEST(ToolSpeedTest, UnlimitedAndEmptyStoragesReportWithoutFailing) {
    for (uint64_t total : {uint64_t{9999999999}, uint64_t{0}}) {
        FakeState state;
        state.Total = total;
        state.Free = total;
        state.Available = total;
        const TestRun run = RunTest(state);
        EXPECT_TRUE(run.Error.IsSuccess());
    }
}

} // namespace
