// The tool's own logging set-up, run in a child process (it shuts the library down for good and
// writes to the real standard streams) with a temporary current directory.
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/error.h"
#include "core/text_conversion.h"
#include "core/trace.h"
#include "core/trace_location.h"
#include "logging/channel_config.h"
#include "logging/logging.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::ReadFile;
using LoggingTest::RunInChild;
using LoggingTest::TempDir;

constexpr const char* kHead = "2022-12-23T15:22:09:123+01:00 4242 ";

// Tunes one channel from its plain record, as the tool does, and frees the record.
void TuneFromRecord(const char* channel, const ChannelConfig& config) {
    void* flat = config.ToCStruct();
    log_tune_channel(channel, flat);
    log_free(flat);
}

// The tool's logging set-up: "panic" made the default, the library initialised with the current
// directory as log folder, then the four channels and the link of the console to the default.
struct LogFiles {
    const char* event = "cvt_event.log";
    const char* qelt = "cvt_qelt.log";
    const char* curl = "cvt_curl.log";
};

void ToolSetup(const std::function<void()>& body, const LogFiles& files = LogFiles()) {
    log_set_default_channel("panic");
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) _exit(3);
    const _log_init_config record{cwd, nullptr, nullptr, true, true, 0, 0, 2};
    Initialize logging(record);

    FileConfig event(files.event, true, 0x100000, false);
    event.level = 1;
    event.flags = 0x1000F4;
    ConsoleConfig console;
    console.level = 2;
    console.flags = 0x100884;
    FileConfig qelt(files.qelt, true, 0x100000, false);
    qelt.level = 1;
    FileConfig curl(files.curl, true, 0x100000, false);
    curl.level = 2;
    TuneFromRecord(nullptr, event);
    TuneFromRecord("event_log_io", console);
    log_link_channel("event_log_io", nullptr);
    TuneFromRecord("qelt", qelt);
    TuneFromRecord("curl", curl);
    body();
}

Common::Error SampleError() {
    Common::Error reason(TRACE_LOCATION, 0x640003, u"Can't connect to the host");
    Common::Error head(TRACE_LOCATION, 0x64000B, u"Failed to get the server list");
    head.AddReason(reason);
    return head;
}

class ToolSetupTest : public LoggingTest::Fixture {};

TEST_F(ToolSetupTest, ProducesTheEventLogAndTheConsoleBytes) {
    TempDir dir;
    const Common::Error error = SampleError();
    const std::string errorText = Core::ConvertToUtf8(Common::FormatError(nullptr, 4, error));
    const LoggingTest::ChildResult child = RunInChild([&] {
        if (chdir(dir.Path().c_str()) != 0) _exit(3);
        ToolSetup([&] {
            const _log_location where = LOG_LOCATION;
            Print(where, 2, "Connection verification tool (%s)",
                  "This build was compiled at Dec 23 2022, 15:22:09");
            Print(where, 2, " ");
            Print(where, 1, "Using certificate bundle location %s", "/tmp/ca.pem");
            Print(where, 3, "Certificate checks are skipped");
            Print(where, 4, "User is not specified\r\n");
            Common::Trace(2, 0, 0, u"A trace event of the core");
            PrintError(where, 4, nullptr, error);
            log_write_raw("qelt", 1, "raw qelt bytes", 14);
            PrintToChannel(where, 1, "curl", "curl detail");
            PrintToChannel(where, 2, "curl", "curl info");
            Print(where, 2, "Exiting.");
        });
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;

    const std::string eventLog = ReadFile(dir.File("cvt_event.log"));
    const std::string expectedEvent =
        std::string(kHead) +
        "I00000000: Connection verification tool (This build was compiled at Dec 23 2022, 15:22:09)\r\n" +
        kHead + "I00000000:  \r\n" + kHead + "D00000000: Using certificate bundle location /tmp/ca.pem\r\n" +
        kHead + "W00000000: Certificate checks are skipped\r\n" + kHead +
        "E00000000: User is not specified\r\n\r\n" + kHead + "I00000000: A trace event of the core\r\n" +
        kHead + "E0064000B: " + errorText + "\r\n" + kHead + "I00000000: Exiting.\r\n";
    EXPECT_EQ(eventLog, expectedEvent);
    EXPECT_EQ(ReadFile(dir.File("cvt_qelt.log")), std::string(kHead) + "D00000000: raw qelt bytes\r\n");
    EXPECT_EQ(ReadFile(dir.File("cvt_curl.log")), std::string(kHead) + "I00000000: curl info\r\n");

    EXPECT_EQ(child.out, "Connection verification tool (This build was compiled at Dec 23 2022, 15:22:09)\r\n"
                         " \r\n"
                         "A trace event of the core\r\n"
                         "Exiting.\r\n");
    EXPECT_EQ(child.err,
              "Certificate checks are skipped\r\nUser is not specified\r\n\r\n" + errorText + "\r\n");

    for (const char* name : {"cvt_event.log", "cvt_qelt.log", "cvt_curl.log"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.File(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("FatalError.log")));
}

TEST_F(ToolSetupTest, AVerboseRunShowsDetailOnTheConsole) {
    TempDir dir;
    const LoggingTest::ChildResult child = RunInChild([&] {
        if (chdir(dir.Path().c_str()) != 0) _exit(3);
        ToolSetup([] {
            log_set_default_channel("panic");
            LoggingManager::Instance().SetLevel("event_log_io", 1);
            Print(LOG_LOCATION, 1, "detail");
        });
    });
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.out, "detail\r\n");
}

// The lines a run writes to a channel that works, while the log files cannot be written.
void RunWithBrokenLogs(const std::string& good, const LogFiles& files = LogFiles()) {
    ToolSetup(
        [&] {
            FileConfig other(good, true, 0xFFFFFFFF, false);
            other.level = 1;
            TuneFromRecord("other", other);
            log_link_channel("other", nullptr);
            for (int i = 0; i < 200; ++i) {
                Print(LOG_LOCATION, 2, "line %d", i);
                log_write_raw("qelt", 2, "q", 1);
            }
        },
        files);
}

std::string ExpectedOther() {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += std::string(kHead) + "I00000000: line " + std::to_string(i) + "\r\n";
    return text;
}

std::string ExpectedConsole() {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\r\n";
    return text;
}

TEST_F(ToolSetupTest, AnUnwritableLogFolderLosesNoLineOfTheOtherChannels) {
    TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    const std::string readOnly = dir.File("ro");
    const std::string writable = dir.File("rw");
    std::filesystem::create_directory(readOnly);
    std::filesystem::create_directory(writable);
    chmod(readOnly.c_str(), 0555);
    chmod(writable.c_str(), 0777);
    const LoggingTest::ChildResult child = RunInChild([&] {
        // As root nothing is read-only: run as an unprivileged user.
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            _exit(4);
        if (chdir(readOnly.c_str()) != 0) _exit(3);
        RunWithBrokenLogs(writable + "/other.log");
        std::fputs(LoggingTest::DebugOutput().c_str(), stderr);
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_NE(child.err.find("/cvt_event.log): open failed. Error 13\r\n"), std::string::npos) << child.err;
    EXPECT_NE(child.err.find("/cvt_qelt.log): open failed. Error 13\r\n"), std::string::npos);
    EXPECT_EQ(child.out, ExpectedConsole());
    EXPECT_EQ(ReadFile(writable + "/other.log"), ExpectedOther());
    EXPECT_FALSE(std::filesystem::exists(readOnly + "/cvt_event.log"));
}

TEST_F(ToolSetupTest, AFullDiskLosesNoLineOfTheOtherChannels) {
    TempDir dir;
    const LoggingTest::ChildResult child = RunInChild([&] {
        if (chdir(dir.Path().c_str()) != 0) _exit(3);
        // The log files of the run are a device that answers "no space left" (the first writer
        // holds it, so the others cannot even open it).
        LogFiles full;
        full.event = full.qelt = full.curl = "/dev/full";
        RunWithBrokenLogs(dir.File("other.log"), full);
        std::fputs(LoggingTest::DebugOutput().c_str(), stderr);
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    // The failures were met and reported to the debugger output, not through the failing file.
    EXPECT_NE(child.err.find("E00000000: FileIo(/dev/full): write() failed: 28\r\n"), std::string::npos);
    EXPECT_NE(child.err.find("E00000000: FileIo(/dev/full): open failed. Error 11\r\n"), std::string::npos);
    EXPECT_EQ(child.out, ExpectedConsole());
    EXPECT_EQ(ReadFile(dir.File("other.log")), ExpectedOther());
}

TEST_F(ToolSetupTest, ReportsOfAFailingFileReachThePanicLog) {
    TempDir dir;
    const LoggingTest::ChildResult child = RunInChild([&] {
        if (chdir(dir.Path().c_str()) != 0) _exit(3);
        std::filesystem::create_directory("cvt_qelt.log"); // the qelt log cannot be opened
        ToolSetup([] { log_write_raw("qelt", 2, "q", 1); });
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    const std::string path = dir.File("cvt_qelt.log");
    // The report line keeps the line end of its own formatting, so the file line ends twice.
    const std::string report =
        std::string(kHead) + "E00000000: FileIo(" + path + "): open failed. Error 21\r\n\r\n";
    const std::string eventLog = ReadFile(dir.File("cvt_event.log"));
    EXPECT_NE(eventLog.find(report), std::string::npos) << eventLog;
    // Reports go to the panic channel's own output only, not through its links to the console.
    EXPECT_EQ(child.err, "");
}

} // namespace
