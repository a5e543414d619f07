// File-folder channels: one file per sub-channel inside the folder, truncation at maxSize, the
// fixed file, names that would leave the folder, and the scans by age and by count.
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/file_folder_backend.h"
#include "logging/manager.h"
#include "logging/standard_services.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::Exists;
using LoggingTest::ReadFile;
using LoggingTest::WriteFile;

// Sets a file's modification time to `hoursAgo` hours (and `minutes` more) before now.
void Age(const std::string& path, int hoursAgo, int minutes = 0) {
    // The first entry is the access time and stays at now; the scans are tested on the second, the
    // modification time.
    const timespec times[2] = {{::time(nullptr), 0}, {::time(nullptr) - hoursAgo * 3600 - minutes * 60, 0}};
    // A failed assertion here ends only this helper; the calling test is marked as failed but runs
    // on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FileFolder : public LoggingTest::Fixture {
protected:
    void SetUp() override {
        // The fixture comes first, so that the services set next are not replaced by its own
        // setup.
        Fixture::SetUp();
        Manager().SetServices(&StandardServices::Instance());
    }
    FileFolderConfig Config() const {
        FileFolderConfig config;
        config.folder = dir_.Path();
        config.prefix = "p-";
        config.extension = "log";
        // Records are written without line ends, which is why the tests expect texts run together,
        // as in "onetwo".
        config.flags = OF_NOLF;
        config.level = DEBUG_TRACE;
        // No scan on its own during a test: the tests start the scans.
        config.scanPeriod = 0xFFFFFFFE;
        return config;
    }
    void Raw(const char* channel, const std::string& text) {
        // Text and length are passed apart, so no terminating zero is needed.
        log_write_raw(channel, INFORMATION, text.data(), text.size());
    }
    LoggingTest::TempDir dir_;
};

TEST_F(FileFolder, EachSubChannelHasItsFileTruncatedAtMaxSize) {
    FileFolderConfig config = Config();
    config.maxSize = 1000;
    ASSERT_EQ(Manager().TuneChannel("ff", config), 0u);
    Raw("ff#alpha", "one");
    Raw("ff#alpha", "two");
    Raw("ff#beta", "three");
    // Without a "#" part there is no file name to build. Treating it as an empty one would have
    // produced p-.log, which is checked for below.
    Raw("ff", "no sub-channel, no file");
    EXPECT_EQ(ReadFile(dir_.File("p-alpha.log")), "onetwo");
    EXPECT_EQ(ReadFile(dir_.File("p-beta.log")), "three");
    EXPECT_FALSE(Exists(dir_.File("p-.log")));

    WriteFile(dir_.File("p-full.log"), std::string(1000, 'x')); // at the limit: truncated
    WriteFile(dir_.File("p-below.log"), std::string(999, 'x')); // below it: appended
    Raw("ff#full", "new");
    Raw("ff#below", "more");
    EXPECT_EQ(ReadFile(dir_.File("p-full.log")), "new");
    // The size is tested before the write and without counting the new text: 999 is below 1000, so
    // 4 bytes are added and the file ends up at 1003.
    EXPECT_EQ(ReadFile(dir_.File("p-below.log")), std::string(999, 'x') + "more");
}

TEST_F(FileFolder, NamesThatWouldLeaveTheFolderAreRefused) {
    // The log folder lies inside the private one, so that whatever leaves it lands there.
    const std::string logs = dir_.File("logs");
    ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
    FileFolderConfig config = Config();
    config.folder = logs;
    // With prefix and extension empty, the sub-channel's name is the whole file name. A prefix
    // would turn ".." into "p-..", which is harmless, and the test would miss the case.
    config.prefix = "";
    config.extension = "";
    FileFolderBackend backend(logs);
    ASSERT_EQ(backend.SetConfig("ff", config), 0u);
    // The backslash is refused as well, although Linux does not treat it as a separator.
    for (const char* sub : {"../escape", "a/b", "..", ".", "x\\y"}) {
        SCOPED_TRACE(sub);
        // An empty path is how a refusal is told; Write below then has to drop the record.
        EXPECT_EQ(backend.SubFilePath(sub), "");
        const std::string channel = std::string("ff#") + sub;
        LogRecord record(LogRecord::RawTag{}, channel.c_str(), INFORMATION, "bad", 3);
        backend.Write(record);
    }
    EXPECT_FALSE(Exists(dir_.File("escape")));
    // An ordinary name still works, and an empty extension adds no dot.
    EXPECT_EQ(backend.SubFilePath("ok"), logs + "/ok");
    config.file = "../fixed.log";
    // The configuration itself is accepted; the bad fixed name shows only in the empty file name
    // and in the file staying closed.
    ASSERT_EQ(backend.SetConfig("ff", config), 0u);
    EXPECT_EQ(backend.GetLogFileName(0), "");
    EXPECT_FALSE(backend.IsOpen());
    EXPECT_FALSE(Exists(dir_.File("fixed.log")));
}

TEST_F(FileFolder, FolderTemplatesAndTheFixedFile) {
    FileFolderConfig config = Config();
    config.folder = "sub"; // relative: under the log folder
    ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0700), 0);
    FileFolderBackend backend(dir_.Path());
    ASSERT_EQ(backend.SetConfig("ff", config), 0u);
    // The folder is given back with a slash at its end, ready for a file name to follow.
    EXPECT_EQ(backend.FolderPath(), dir_.File("sub") + "/");
    config.folder = dir_.File("sub"); // absolute: as it is
    // A log folder that does not exist shows that it plays no part once the configured folder is
    // absolute.
    FileFolderBackend elsewhere("/nonexistent");
    ASSERT_EQ(elsewhere.SetConfig("ff", config), 0u);
    EXPECT_EQ(elsewhere.FolderPath(), dir_.File("sub") + "/");

    WriteFile(dir_.File("sub/fixed.log"), "old content");
    config.file = "fixed.log";
    ASSERT_EQ(Manager().TuneChannel("fixed", config), 0u);
    // The fixed file is opened, and emptied, by tuning alone, before any record arrives.
    EXPECT_EQ(ReadFile(dir_.File("sub/fixed.log")), ""); // opened truncated
    Raw("fixed", "a");
    // With a fixed file the sub-channel's name no longer chooses the file, so both records land in
    // the same one.
    Raw("fixed#any", "b");
    EXPECT_EQ(ReadFile(dir_.File("sub/fixed.log")), "ab");
    std::string value;
    ASSERT_EQ(Manager().GetProperty("fixed", "active", value), 0u);
    EXPECT_EQ(value, "1");
    ASSERT_EQ(Manager().GetProperty("fixed", "file", value), 0u);
    EXPECT_EQ(value, dir_.File("sub/fixed.log"));

    config.folder = "";
    // Refused even though this backend already had a valid folder: an empty one does not mean
    // keeping the old.
    EXPECT_EQ(backend.SetConfig("ff", config), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
}

TEST_F(FileFolder, AgeScanRemovesFilesPastMaxAgeOnly) {
    FileFolderConfig config = Config();
    config.maxAge = 168;
    FileFolderBackend backend(dir_.Path());
    ASSERT_EQ(backend.SetConfig("ff", config), 0u);
    // Setting an age limit is enough to start the thread. The long scan period from Config keeps
    // it from scanning, so the call below decides when files go.
    EXPECT_TRUE(backend.ScanThreadRuns());
    for (const char* name : {"p-old.log", "p-young.log", "p-new.log", "q-old.log", "p-old.txt"}) {
        WriteFile(dir_.File(name), "x");
    }
    Age(dir_.File("p-old.log"), 169);
    // Age counts in full hours and must exceed the limit: 168 hours and 59 minutes still count as
    // 168 and stay, while 169 goes.
    Age(dir_.File("p-young.log"), 168, 59);
    Age(dir_.File("q-old.log"), 500); // another prefix
    Age(dir_.File("p-old.txt"), 500); // another extension
    backend.ScanFolder();
    EXPECT_FALSE(Exists(dir_.File("p-old.log")));
    EXPECT_TRUE(Exists(dir_.File("p-young.log")));
    EXPECT_TRUE(Exists(dir_.File("p-new.log")));
    // Age alone is not enough: prefix and extension must both match, so files of others in the
    // same folder are left alone.
    EXPECT_TRUE(Exists(dir_.File("q-old.log")));
    EXPECT_TRUE(Exists(dir_.File("p-old.txt")));
}

TEST_F(FileFolder, CountScanKeepsTheNewestFiles) {
    FileFolderConfig config = Config();
    config.maxFiles = 3;
    FileFolderBackend backend(dir_.Path());
    ASSERT_EQ(backend.SetConfig("ff", config), 0u);
    // Ages in hours for p-0 to p-4, mixed so that neither name nor creation order gives the
    // answer. The newest three are p-1, p-3 and p-0 with 1, 3 and 5 hours; p-4 with 7 and p-2 with
    // 9 go.
    const int ages[] = {5, 1, 9, 3, 7};
    for (int i = 0; i < 5; ++i) {
        const std::string path = dir_.File("p-" + std::to_string(i) + ".log");
        WriteFile(path, "x");
        Age(path, ages[i]);
    }
    backend.ScanFolder();
    EXPECT_TRUE(Exists(dir_.File("p-0.log")));
    EXPECT_TRUE(Exists(dir_.File("p-1.log")));
    EXPECT_FALSE(Exists(dir_.File("p-2.log")));
    EXPECT_TRUE(Exists(dir_.File("p-3.log")));
    EXPECT_FALSE(Exists(dir_.File("p-4.log")));
    std::string count;
    ASSERT_EQ(backend.GetProperty("count", count), 0u);
    // The property gives the files left after the scan, not the five found by it.
    EXPECT_EQ(count, "3");
    // At the limit nothing more goes.
    backend.ScanFolder();
    EXPECT_TRUE(Exists(dir_.File("p-3.log")));
}

TEST_F(FileFolder, StopEndsTheScanThreadAndAScanInProgress) {
    FileFolderConfig config = Config();
    config.maxAge = 1;
    FileFolderBackend backend(dir_.Path());
    ASSERT_EQ(backend.SetConfig("ff", config), 0u);
    ASSERT_TRUE(backend.ScanThreadRuns());
    WriteFile(dir_.File("p-old.log"), "x");
    // Ten hours against a limit of one: a scan allowed to run would certainly remove this file, so
    // its survival below shows the stop at work.
    Age(dir_.File("p-old.log"), 10);
    backend.Stop(); // the thread waits up to 30 s between scans; the stop wakes it
    EXPECT_FALSE(backend.ScanThreadRuns());
    backend.ScanFolder(); // with the stop set the listing ends at its first file
    EXPECT_TRUE(Exists(dir_.File("p-old.log")));

    config.maxAge = FileFolderBackend::kNoLimit;
    config.maxFiles = FileFolderBackend::kNoLimit;
    // The backend takes a new configuration after a stop. With neither an age nor a count limit
    // there is nothing to scan for, so no thread is started.
    ASSERT_EQ(backend.SetConfig("ff", config), 0u);
    EXPECT_FALSE(backend.ScanThreadRuns());
}

} // namespace
