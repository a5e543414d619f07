// Start-up, shutdown, the binding to the core runtime and the library's reports about itself.
// What shuts the library down runs in a child process: shutdown holds for the rest of a process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include "core/error.h"
#include "core/trace.h"
#include "core/trace_location.h"
#include "logging/channel_config.h"
#include "logging/logging.h"
#include "logging/logging_thread.h"
#include "logging/manager.h"
#include "logging/self_trace.h"
#include "logging/simple_backends.h"
#include "logging/txt_writer.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::Capture;
using LoggingTest::RunInChild;

// Records what the manager asks of the services a later layer provides.
class FakeServices : public ManagerServices {
public:
    bool StartWorker(ChannelControl&, bool, bool) override {
        calls.push_back("start");
        return true;
    }
    void SignalWorkerExit(ChannelControl&) override { calls.push_back("exit"); }
    void JoinWorker(ChannelControl&) override { calls.push_back("join"); }
    void RunCommands(ChannelControl&, const std::string& commands) override {
        calls.push_back("run " + commands);
    }
    bool Redirect(LogRecord& record) override {
        calls.push_back("redirect " + std::to_string(record.Level()) +
                        (record.IsRedirected() ? " marked" : ""));
        return true;
    }
    std::unique_ptr<Backend> MakeBackend(ChannelControl&, uint32_t, const std::string&, uint16_t,
                                         uint16_t) override {
        return nullptr;
    }
    std::vector<std::string> calls;
};

class Startup : public LoggingTest::Fixture {
protected:
    void TearDown() override {
        Manager().SetServices(nullptr);
        unsetenv("LOGGING_INIT_CMD");
        unsetenv("LOGGING_POST_INIT_CMD");
        Fixture::TearDown();
    }
    static _log_init_config Record(int32_t mode, bool sockets = false) {
        return _log_init_config{"", "/nonexistent", nullptr, sockets, sockets, 0, 0, mode};
    }
};

TEST_F(Startup, InitializeOnceAndShutdownWithItsCookie) {
    const LoggingTest::ChildResult child = RunInChild([] {
        const _log_init_config record{"", "/nonexistent", nullptr, true, true, 0, 0, 0};
        if (log_initialize(nullptr, nullptr) != 0) _exit(10);
        const int32_t cookie = log_initialize(&record, nullptr);
        if (cookie == 0) _exit(11);
        if (log_initialize(&record, nullptr) != 0) _exit(12);
        if (log_shutdown(0) || log_shutdown(cookie + 1)) _exit(13);
        Capture a("a");
        a.TuneAs("a");
        if (!log_shutdown(cookie)) _exit(14);
        if (!LoggingManager::Instance().GetChannelNames().empty()) _exit(15);
        if (log_shutdown(cookie)) _exit(16);
        // Logging still works: a predefined channel comes back on use.
        if (!log_check_level("debugger", 2)) _exit(17);
        // The library's own reports are silent from now on.
        LoggingTest::ClearCaptures();
        ReportError("after shutdown %d", 1);
        SelfTraceFormat("after shutdown");
        if (!LoggingTest::DebugOutput().empty()) _exit(18);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

// A forked child has none of its parent's threads: a compression thread of the parent must not
// be joined by the child's shutdown (that waits forever or fails the shutdown).
TEST_F(Startup, AChildForkedAfterACompressionShutsDown) {
#if defined(__SANITIZE_ADDRESS__)
    // In this build only, about once in 200 loaded runs, the child hangs - most likely on the
    // sanitizer's own allocator lock, which the parent's compression thread can hold at the fork
    // (glibc's allocator is fork-safe; the plain build runs this test and never hung in 320
    // loaded runs).
    GTEST_SKIP() << "AddressSanitizer's allocator may be locked by a parent thread at the fork";
#endif
    LOGGING_TEST_SKIP_CHILD_THREADS_UNDER_TSAN();
    LoggingTest::TempDir folder;
    const std::string file = folder.Path() + "/rotated.log";
    LoggingTest::WriteFile(file, std::string(4096, 'x'));
    // The fork comes while the compression thread runs or after it ended unjoined: either way
    // the child holds a record of a thread it does not have.
    struct stat source {};
    ASSERT_EQ(::stat(file.c_str(), &source), 0);
    TxtWriter::QueueCompression({"", file}, {"", file + ".gz"}, source.st_dev, source.st_ino);
    const LoggingTest::ChildResult child = RunInChild(
        [] {
            const _log_init_config record{"", "/nonexistent", nullptr, true, true, 0, 0, 0};
            const int32_t cookie = log_initialize(&record, nullptr);
            if (cookie == 0) _exit(10);
            if (!log_shutdown(cookie)) _exit(11);
        },
        20);
    EXPECT_EQ(child.exitCode, 0) << child.err;
    TxtWriter::WaitForCompression();
}

TEST_F(Startup, PortRangeChecks) {
    _log_init_config record = Record(0);
    record.MinPort = 24500;
    ASSERT_NE(log_initialize(&record, nullptr), 0);
    EXPECT_EQ(Manager().MinPort(), 24100);
    EXPECT_EQ(Manager().MaxPort(), 24300);
    Manager().ResetForTesting();
    record.MinPort = 25000;
    record.MaxPort = 24000;
    ASSERT_NE(log_initialize(&record, nullptr), 0);
    EXPECT_EQ(LoggingTest::ProgrammingErrors(),
              (std::vector<std::string>{"config->MaxPort >= config->MinPort"}));
    EXPECT_EQ(Manager().MinPort(), 25000);
    EXPECT_EQ(Manager().ControlPipeName(), "logging-control-777");
}

TEST_F(Startup, WithoutSocketsNoWorkerIsStartedAndCommandsRun) {
    FakeServices services;
    Manager().SetServices(&services);
    setenv("LOGGING_INIT_CMD", "level x debug", 1);
    setenv("LOGGING_POST_INIT_CMD", "stat", 1);
    const _log_init_config record = Record(0, false);
    ASSERT_NE(log_initialize(&record, nullptr), 0);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"run level x debug", "run stat"}));
}

TEST_F(Startup, PostInitCommandsWaitForTheFirstProgramRecord) {
    FakeServices services;
    Manager().SetServices(&services);
    setenv("LOGGING_POST_INIT_CMD", "stat", 1);
    const _log_init_config record = Record(2, true);
    ASSERT_NE(log_initialize(&record, nullptr), 0);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"start"}));
    va_list none{};
    log_vprint(kTraceChannel, 2, nullptr, "library", none);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"start"}));
    log_vprint("x", 2, nullptr, "program", none);
    log_vprint("x", 2, nullptr, "program", none);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"start", "run stat"}));
}

// A library shut down before its first program record reads no configuration afterwards: a
// thread that logs late would otherwise open the outputs the files define, and run the commands,
// in a library that has stopped its worker and background work.
TEST_F(Startup, NoConfigurationLoadsAfterShutdown) {
    const LoggingTest::ChildResult child = RunInChild([this] {
        FakeServices services;
        Manager().SetServices(&services);
        setenv("LOGGING_POST_INIT_CMD", "stat", 1);
        const _log_init_config record = Record(2, false);
        const int32_t cookie = log_initialize(&record, nullptr);
        if (cookie == 0) _exit(10);
        if (!log_shutdown(cookie)) _exit(11);
        va_list none{};
        log_vprint("x", 2, nullptr, "late", none);
        for (const std::string& call : services.calls) {
            if (call.rfind("run", 0) == 0) _exit(12);
        }
        Manager().SetServices(nullptr);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

// Services whose loading of the configuration (LOGGING_POST_INIT_CMD, run by the first program
// record's thread) holds until the test releases it: a subclass's RunCommands calls
// HoldUntilReleased first.
class HeldLoadingServices : public FakeServices {
public:
    // Answers once the loading holds.
    void WaitUntilLoading() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_loading; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

protected:
    void HoldUntilReleased() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_loading = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_loading = false;
    bool m_released = false;
};

// Loading holds until released, then makes the channel "late" and logs to it itself.
class LoadingServices : public HeldLoadingServices {
public:
    explicit LoadingServices(Capture& late) : m_late(late) {}
    void RunCommands(ChannelControl& manager, const std::string& commands) override {
        HoldUntilReleased();
        m_late.TuneAs("late");
        va_list none{};
        log_vprint("late", 2, nullptr, "from the loader", none);
        FakeServices::RunCommands(manager, commands);
    }

private:
    Capture& m_late;
};

// Initialises with a configuration to load, and starts the thread whose first record loads it:
// answers once the loading holds in LOGGING_POST_INIT_CMD.
class StartupLoading : public Startup {
protected:
    void StartLoading(LoadingServices& services, std::thread& loader) {
        Manager().SetServices(&services);
        setenv("LOGGING_POST_INIT_CMD", "stat", 1);
        const _log_init_config record = Record(2, false);
        ASSERT_NE(log_initialize(&record, nullptr), 0);
        loader = std::thread([] {
            va_list none{};
            log_vprint("first", 2, nullptr, "first", none);
        });
        services.WaitUntilLoading();
    }
};

TEST_F(StartupLoading, RecordsOfOtherThreadsWaitForTheConfigurationThatLoads) {
    Capture late("late");
    LoadingServices services(late);
    std::thread loader;
    ASSERT_NO_FATAL_FAILURE(StartLoading(services, loader));
    std::atomic<bool> logged{false};
    std::thread other([&logged] {
        va_list none{};
        log_vprint("late", 2, nullptr, "from another thread", none);
        logged = true;
    });
    // The other thread's record waits for the loading however long it takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(logged.load());
    services.Release();
    loader.join();
    other.join();
    EXPECT_EQ(late.Entries(), (std::vector<std::string>{"late|2|I00000000: from the loader",
                                                        "late|2|I00000000: from another thread"}));
    EXPECT_EQ(services.calls, (std::vector<std::string>{"run stat"}));
}

// The descriptors of this process open on something below `folder`.
int OpenBelow(const std::string& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind(folder + "/", 0) == 0) ++count;
    }
    return count;
}

// The names of the entries of `folder`, sorted.
std::vector<std::string> NamesBelow(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every byte of the regular files below `folder`.
size_t BytesBelow(const std::string& folder) {
    size_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

constexpr int kManyChannels = 300;

// The loading thread's LOGGING_POST_INIT_CMD holds until released, then makes channels of its own,
// each writing a file of `folder`: as a load does that a shutdown overtook.
class ChannelMakingServices : public HeldLoadingServices {
public:
    explicit ChannelMakingServices(std::string folder) : m_folder(std::move(folder)) {}
    void RunCommands(ChannelControl& manager, const std::string& commands) override {
        HoldUntilReleased();
        for (int i = 0; i < kManyChannels; ++i) {
            const std::string name = "late" + std::to_string(i);
            manager.TuneChannel(name.c_str(),
                                FileConfig(m_folder + "/" + name + ".log", true, 0x100000, false));
        }
        // Each of these makes a predefined channel that does not exist yet ("null", "debugger",
        // "panic"), which a shutdown keeps from being made.
        manager.SetLevel("debugger", 2);
        manager.SetLevel("null", 2);
        manager.SetDefaultChannel("panic");
        FakeServices::RunCommands(manager, commands);
    }

private:
    std::string m_folder;
};

// A shutdown while another thread loads the configuration ends the load: once the loading thread
// is done, no file the load made stays open, no channel of it is left, and a later record to any
// of its channels lands nowhere. At the worst moment, the load goes on making channels right after
// the shutdown removed every channel; and racing a load of many channels from a file.
TEST_F(Startup, AShutdownDuringALoadOfManyChannelsLeavesNothingOpen) {
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "channels of a configuration file" : "channels made after the shutdown");
        LoggingTest::TempDir config;
        LoggingTest::TempDir logs;
        ChannelMakingServices services(logs.Path());
        Manager().SetServices(&services);
        setenv("LOGGING_POST_INIT_CMD", "stat", 1);
        if (fromFile) {
            std::string text = "<config>\n  <logging>\n";
            for (int i = 0; i < kManyChannels; ++i)
                text += "    <channel id=\"file" + std::to_string(i) + "\" type=\"file\" file=\"file" +
                        std::to_string(i) + ".log\"/>\n";
            LoggingTest::WriteFile(config.File("many.config"), text + "  </logging>\n</config>\n");
        }
        const _log_init_config record{
            logs.Path().c_str(), config.Path().c_str(), nullptr, false, false, 0, 0, 2};
        const int32_t cookie = log_initialize(&record, nullptr);
        ASSERT_NE(cookie, 0);
        std::thread loader([] {
            va_list none{};
            log_vprint("first", 2, nullptr, "first", none);
        });
        if (fromFile) {
            // Shut down once the load is under way: its first files are there.
            EXPECT_TRUE(LoggingTest::Eventually([&] {
                return std::distance(std::filesystem::directory_iterator(logs.Path()),
                                     std::filesystem::directory_iterator()) >= 10;
            }));
        } else {
            services.WaitUntilLoading();
        }
        EXPECT_TRUE(log_shutdown(cookie));
        // From here on the load makes no file of a channel (but the one whose making was under
        // way from a configuration file when the shutdown came); nor is a predefined channel that
        // the shutdown kept from being made a programming error.
        const std::vector<std::string> made = NamesBelow(logs.Path());
        LoggingTest::ClearCaptures();
        services.Release();
        loader.join();
        std::vector<std::string> added;
        for (const std::string& name : NamesBelow(logs.Path()))
            if (!std::binary_search(made.begin(), made.end(), name)) added.push_back(name);
        EXPECT_LE(added.size(), fromFile ? 1u : 0u) << ::testing::PrintToString(added);
        for (const std::string& name : added) EXPECT_EQ(name.rfind("file", 0), 0u) << name;
        EXPECT_EQ(LoggingTest::ProgrammingErrors(), std::vector<std::string>{});
        EXPECT_EQ(OpenBelow(logs.Path()), 0);
        EXPECT_EQ(Manager().GetChannelNames(), std::vector<std::string>{});
        for (int i = 0; i < kManyChannels; ++i) {
            for (const char* prefix : {"late", "file"}) {
                const std::string name = prefix + std::to_string(i);
                va_list none{};
                log_vprint(name.c_str(), CRITICAL_ERROR, nullptr, "after the shutdown", none);
            }
        }
        EXPECT_EQ(BytesBelow(logs.Path()), 0u);
        EXPECT_EQ(OpenBelow(logs.Path()), 0);
        Manager().SetServices(nullptr);
        Manager().ResetForTesting();
    }
}

// A child forked while a thread of the parent loads the configuration neither waits for that
// thread (it is not in the child) nor loads the configuration again.
TEST_F(StartupLoading, AChildForkedWhileTheConfigurationLoadsGoesOnWithoutIt) {
    LOGGING_TEST_SKIP_CHILD_THREADS_UNDER_TSAN();
    Capture late("late");
    LoadingServices services(late);
    std::thread loader;
    ASSERT_NO_FATAL_FAILURE(StartLoading(services, loader));
    const LoggingTest::ChildResult child = RunInChild(
        [&services] {
            va_list none{};
            log_vprint("late", 2, nullptr, "from the child", none);
            // The loading would have run the commands (and waited here for good).
            if (!services.calls.empty()) _exit(10);
            // Nor made what the loading makes.
            if (LoggingManager::Instance().CheckLevel("late", 2)) _exit(11);
        },
        20);
    services.Release();
    loader.join();
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(services.calls, (std::vector<std::string>{"run stat"}));
}

TEST_F(Startup, ReportsGoToTheDebuggerWithoutAPanicSide) {
    FakeServices services;
    Manager().SetServices(&services);
    ReportError("FileIo(%s): open failed. Error %i", "x.log", 13);
    EXPECT_EQ(LoggingTest::DebugOutput(),
              "2022-12-23T15:22:09:123+01:00 4242 E00000000: FileIo(x.log): open failed. Error 13\r\n");
    // And a level-5 copy goes to the redirected path.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"redirect 5 marked"}));
    services.calls.clear();
    SelfTraceRedirected("note");
    EXPECT_EQ(services.calls, (std::vector<std::string>{"redirect 2 marked"}));
}

TEST_F(Startup, ReportsGoToThePanicSinkGivenAtInitialisation) {
    Capture panic("panic");
    panic.Table()->AddRef(panic.Table()); // the caller's reference, handed over
    const _log_init_config record = Record(0);
    ASSERT_NE(log_initialize(&record, panic.Table()), 0);
    ReportError("broken %s", "file");
    EXPECT_EQ(panic.Entries(), (std::vector<std::string>{"panic|4|broken file\r\n"}));
    Manager().ResetForTesting();
    EXPECT_EQ(panic.RefCount(), 0);
}

TEST_F(Startup, PanicStubCountsItsReferences) {
    _log_trace_logic* stub = PanicLogicStub::Create(std::make_shared<NullBackend>());
    stub->AddRef(stub);
    stub->AddRef(stub);
    EXPECT_EQ(stub->Release(stub), 2);
    EXPECT_EQ(stub->Release(stub), 1);
    EXPECT_EQ(stub->Release(stub), 0);
}

TEST_F(Startup, InitializeObjectReportsAnEarlierShutdown) {
    const LoggingTest::ChildResult child = RunInChild([] {
        {
            const _log_init_config record{"", "/nonexistent", nullptr, false, false, 0, 0, 0};
            Initialize logging(record);
            if (logging.Cookie == 0) _exit(10);
            log_shutdown(logging.Cookie);
        }
        if (LoggingTest::ProgrammingErrors() != std::vector<std::string>{"f"}) _exit(11);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

TEST_F(Startup, OnlyTheFirstBindingRegisters) {
    const LoggingTest::ChildResult child = RunInChild([] {
        {
            Bind first;
            {
                Bind second;
                if (!Common::HasTraceLogic()) _exit(10);
            }
            if (!Common::HasTraceLogic()) _exit(11); // the second did not unregister
        }
        if (Common::HasTraceLogic()) _exit(12);
        Bind third; // made after the first: never a sink
        if (Common::HasTraceLogic()) _exit(13);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

TEST_F(Startup, FormattersAndErrorRecords) {
    ErrorFormatter errors;
    FieldFormatter fields;
    Capture sink("e");
    sink.TuneAs("e", 1, 0);

    // An empty chain: empty text, module and code 0.
    char* text = nullptr;
    int16_t module = 5;
    int16_t code = 5;
    const Common::Error empty;
    ErrorFormatter::Format(nullptr, 4, &empty, &text, true, &module, &code);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(module, 0);
    EXPECT_EQ(code, 0);
    log_free(text);

    _log_field list[2] = {};
    list[0].Name = "n";
    list[0].Type = 1;
    list[0].Value.UInt32 = 7;
    list[1].Name = "s";
    list[1].Type = 7;
    list[1].Value.Text = "x";
    FieldFormatter::Format(u"msg", list, 2, &text);
    EXPECT_STREQ(text, "msg; n=\"7\", s=\"x\"");
    log_free(text);
    FieldFormatter::Format(u"msg", nullptr, 0, &text);
    EXPECT_STREQ(text, "msg");
    log_free(text);

    // A custom output receives error chains and fields as they are.
    const Common::Error error(TRACE_LOCATION, 0x640003, u"Can't connect to the host");
    PrintError(LOG_LOCATION, 4, "e", error);
    _log_trace_logic* table = log_get_trace_logic();
    table->TraceWithFields(table, "e", 2, 0, 0, u"with", list, 2);
    EXPECT_EQ(sink.Entries(), (std::vector<std::string>{"e|4|<error>", "e|2|with fields=2"}));

    // A file-like output formats them through the installed formatters.
    Capture lines("l");
    ASSERT_EQ(lines.TuneAs("l", 1, OF_SIGNATURE), 0u);
    log_write_raw("l", 2, "raw", 3);
    EXPECT_EQ(lines.Entries(), (std::vector<std::string>{"l|2|I00000000: raw"}));
}

TEST_F(Startup, ScopeObjectsLogEnterAndLeave) {
    Capture s("s");
    s.TuneAs("s", 1, 0);
    { ScopeTrace scope(_log_location("f.cc", "Net::Connect", 3), 1, "s", "to %s", "host"); }
    try {
        ScopeTrace scope(_log_location("f.cc", "Net::Connect", 3), 1, "s", "again");
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    { ScopeTrace filtered(_log_location("f.cc", "Net::Connect", 3), 1, "nobody", "x"); }
    const auto entries = s.Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].substr(0, 23), "s|1|>> Net::Connect ID=");
    EXPECT_NE(entries[0].find(" to host"), std::string::npos);
    EXPECT_EQ(entries[1].find("exception!!!"), std::string::npos);
    EXPECT_NE(entries[3].find("exception!!! took "), std::string::npos);
}

} // namespace

namespace {

TEST(LoggingThread, RunsItsFunctionOnceAndJoins) {
    int runs = 0;
    Logging::Thread* thread =
        Logging::Thread::Start([](void* argument) { ++*static_cast<int*>(argument); }, &runs);
    ASSERT_NE(thread, nullptr);
    Logging::Thread::Join(thread);
    EXPECT_EQ(runs, 1);
}

} // namespace
