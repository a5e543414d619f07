// The runtime bracket (entry points and scope object), the log bridge end to end, and
// CallInQeltContext, against the in-memory stand-in of the runtime.
#include "storage/environment.h"

#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/log_api.h"
#include "logging/manager.h"
#include "storage/log_bridge.h"
#include "support/capture_channel.h"
#include "support/fake_storage.h"

namespace {

using StorageFake::FakeStorage;

std::vector<std::string> Runtime(const FakeStorage& fake) {
    std::vector<std::string> calls;
    for (const std::string& call : fake.Log())
        if (call.rfind("qelt_", 0) == 0) calls.push_back(call);
    return calls;
}

TEST(StorageRuntime, TheScopeObjectBringsTheRuntimeUpAndDownInOrder) {
    FakeStorage fake;
    {
        Vessa3::ApplicationQeltInitializer runtime;
        EXPECT_TRUE(Vessa3::IsQeltInitialized());
        EXPECT_TRUE(Vessa3::IsQeltStarted());
        EXPECT_NE(Vessa3_GetDefaultQeltProcess(), nullptr);
        EXPECT_NE(fake.logHandler, nullptr);
        EXPECT_GE(fake.logLevel, 0);
    }
    EXPECT_FALSE(Vessa3::IsQeltInitialized());
    EXPECT_FALSE(Vessa3::IsQeltStarted());
    EXPECT_EQ(Runtime(fake),
              (std::vector<std::string>{"qelt_process_init", "qelt_signal_set_fatal_handlers",
                                        "qelt_set_log_handler", "qelt_process_start:default",
                                        "qelt_process_terminate", "qelt_process_wait", "qelt_process_fini",
                                        "qelt_log_terminate", "qelt_set_log_handler:null"}));
    EXPECT_TRUE(fake.bugLines.empty());
    EXPECT_EQ(fake.logHandler, nullptr);
}

TEST(StorageRuntime, AFailedInitialisationThrowsAndLeavesNothingToUndo) {
    FakeStorage fake;
    fake.processInitResult = -1;
    try {
        Vessa3::ApplicationQeltInitializer runtime;
        FAIL() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x40006u);
        EXPECT_STREQ(error.GetReason().GetString("function"), "qelt_process_init");
    }
    EXPECT_FALSE(Vessa3::IsQeltInitialized());
    // No release of a process that never was, no fatal assertion, no logging started.
    EXPECT_EQ(fake.Calls("qelt_process_fini"), 0);
    EXPECT_EQ(fake.Calls("qelt_set_log_handler"), 0);
    EXPECT_TRUE(fake.bugLines.empty());
}

TEST(StorageRuntime, AFailedStartThrowsAndUndoesTheStepsBefore) {
    FakeStorage fake;
    fake.processStartResult = -10;
    EXPECT_THROW(Vessa3::ApplicationQeltInitializer runtime, Common::Error);
    EXPECT_FALSE(Vessa3::IsQeltStarted());
    EXPECT_FALSE(Vessa3::IsQeltInitialized());
    EXPECT_EQ(fake.Calls("qelt_process_terminate"), 0);
    EXPECT_EQ(fake.Calls("qelt_process_fini"), 1);
    EXPECT_EQ(fake.Calls("qelt_set_log_handler:null"), 1);
    EXPECT_TRUE(fake.bugLines.empty());
}

TEST(StorageRuntime, MisuseReachesTheFatalAssertionWithItsLine) {
    FakeStorage fake;
    Vessa3_StopQeltEventloop(); // not started: nothing
    EXPECT_EQ(fake.TotalCalls(), 0);
    Vessa3_GetDefaultQeltProcess();
    Vessa3_StartQeltEventloop();
    Vessa3_DeinitializeQeltEnvironment();
    Vessa3_InitializeQeltEnvironment();
    Vessa3_InitializeQeltEnvironment();
    Vessa3_StartQeltEventloop();
    Vessa3_StartQeltEventloop();
    Vessa3_StopQeltEventloop();
    Vessa3_GetDefaultQeltProcess();
    Vessa3_DeinitializeQeltEnvironment();
    // The runtime's assertion returns here (the real one ends the process), so the start before
    // the initialisation went on and the later starts find the loop running.
    EXPECT_EQ(fake.bugLines, (std::vector<int32_t>{170, 171, 142, 163, 101, 143, 143, 171}));
}

TEST(StorageRuntime, CallInQeltContextEntersOnceAndRethrowsAfterLeaving) {
    FakeStorage fake;
    qelt_process process{};
    int inside = 0;
    const int answer = Vessa3::CallInQeltContext(&process, [&] {
        inside = Storage::Libs().qelt_thread_tls()->current_coroutine != nullptr ? 1 : 0;
        // A nested call goes direct.
        return Vessa3::CallInQeltContext(&process, [] { return 41; }) + 1;
    });
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(inside, 1);
    EXPECT_EQ(fake.Calls("move_to"), 1);
    EXPECT_EQ(fake.Calls("move_from"), 1);
    EXPECT_EQ(fake.Calls("nested_move_to"), 0);

    bool leftBeforeCatch = false;
    try {
        Vessa3::CallInQeltContext(&process, [] { throw std::runtime_error("inside"); });
    } catch (const std::runtime_error&) {
        leftBeforeCatch = Storage::Libs().qelt_thread_tls()->current_coroutine == nullptr;
    }
    EXPECT_TRUE(leftBeforeCatch);
    EXPECT_EQ(fake.Calls("move_from"), 2);
}

// The channel "qelt" for the life of the object: it keeps the records it receives. However the
// test ends (an assertion that fails returns at once), the channel goes with it, so that no later
// record or reader of the channel (a later test of this process that starts the storage logging
// reads its configuration) reaches a capture that is gone.
struct Capture;
Capture* g_capture = nullptr;
struct Capture {
    Capture() {
        table.AddRef = [](_log_trace_logic*) {};
        table.Release = [](_log_trace_logic*) -> int32_t { return 1; };
        table.Trace = [](_log_trace_logic*, const char*, int32_t level, uint16_t, uint16_t,
                         const char16_t* text) {
            std::lock_guard<std::mutex> hold(g_capture->lock);
            std::string line = std::to_string(level) + ":";
            for (; text && *text; ++text) line += static_cast<char>(*text);
            g_capture->lines.push_back(line);
        };
        table.TraceWithFields = [](_log_trace_logic*, const char*, int32_t, uint16_t, uint16_t,
                                   const char16_t*, const _log_field*, int32_t) {};
        table.TraceError = [](_log_trace_logic*, const char*, int32_t level, log_error_ref error) {
            std::lock_guard<std::mutex> hold(g_capture->lock);
            g_capture->lines.push_back(std::to_string(level) + ":error " +
                                       std::to_string(static_cast<const Common::Error*>(error)->GetCode()));
        };
        g_capture = this;
    }
    ~Capture() {
        Logging::LoggingManager::Instance().RemoveChannel("qelt");
        g_capture = nullptr;
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // What it has received so far. Its lock is never held while the test calls the library: the
    // log thread writes here with the channel's lock held.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(lock);
        return lines;
    }

    _log_trace_logic table{};
    std::mutex lock;
    std::vector<std::string> lines;
};

TEST(StorageRuntime, StoppingLoggingWritesEveryQueuedEventToQeltFirst) {
    FakeStorage fake;
    Capture capture;
    ASSERT_EQ(StorageFake::TuneCaptureChannel("qelt", &capture.table), 0u);

    Vessa3_StartQeltLogging();
    EXPECT_EQ(fake.logLevel, 9); // channel level 1
    for (int i = 0; i < 100; ++i) {
        const std::string text = "line " + std::to_string(i);
        fake.logHandler(i % 2 == 0 ? 0 : 200, text.c_str(), static_cast<uint32_t>(text.size()));
    }
    Vessa3::Detail::PushLogEvent(4, Common::Error(Common::TraceLocation{1, "a", "b", 1}, 0x40011, "gone"));
    Vessa3_StopQeltLogging();
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_NE(lines[0].find("line 0"), std::string::npos);
    EXPECT_EQ(lines[0].substr(0, 2), "4:");
    EXPECT_EQ(lines[1].substr(0, 2), "1:");
    EXPECT_NE(lines[99].find("line 99"), std::string::npos);
    EXPECT_EQ(lines[100], "4:error " + std::to_string(0x40011));
    // Logging can start again after a stop.
    Vessa3_StartQeltLogging();
    Vessa3_StopQeltLogging();
    // After the stop, events are dropped silently.
    Vessa3::Detail::PushLogEvent(4, Common::Error(Common::TraceLocation{1, "a", "b", 1}, 0x40011, "late"));
    Vessa3::Detail::QeltLogHandler(0, "late", 4);
    EXPECT_EQ(capture.Lines().size(), 101u);
}

} // namespace
