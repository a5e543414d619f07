// The runtime bracket, the log bridge and CallInQeltContext against the real runtime library,
// loaded from this program's folder as the tool loads it.
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log_api.h"
#include "logging/manager.h"
#include "module/simple_delay_load.h"
#include "storage/environment.h"
#include "support/capture_channel.h"

namespace {

// Runs the real runtime library once with its log redirected into memory, and checks the thread's
// coroutine state before, during and after a call made in the runtime's context. The log callbacks
// are plain function pointers without captures, so they reach their storage through one global,
// and its lock guards the lines against calls from other threads. The order matters: hooks are
// installed and the channel is set up before the runtime starts, and the channel is removed after
// the runtime's scope ends and before the lines are read.
struct Capture {
    _log_trace_logic table{};
    std::mutex lock;
    std::vector<std::pair<int32_t, std::string>> lines;
};
Capture g_capture;

void TuneQeltCapture() {
    g_capture.table.AddRef = [](_log_trace_logic*) {};
    // Reports a reference as still held, since the table lives inside a global and has nothing to
    // free.
    g_capture.table.Release = [](_log_trace_logic*) -> int32_t { return 1; };
    g_capture.table.Trace = [](_log_trace_logic*, const char*, int32_t level, uint16_t, uint16_t,
                               const char16_t* text) {
        std::string line;
        // Each UTF-16 unit is narrowed to one char, which keeps ASCII text intact; a null text
        // gives an empty line.
        for (; text != nullptr && *text != 0; ++text) line += static_cast<char>(*text);
        std::lock_guard<std::mutex> hold(g_capture.lock);
        g_capture.lines.emplace_back(level, line);
    };
    g_capture.table.TraceWithFields = [](_log_trace_logic*, const char*, int32_t, uint16_t, uint16_t,
                                         const char16_t*, const _log_field*, int32_t) {};
    g_capture.table.TraceError = [](_log_trace_logic*, const char*, int32_t, log_error_ref) {};
    ASSERT_EQ(StorageFake::TuneCaptureChannel("qelt", &g_capture.table), 0u);
}

TEST(StorageRealRuntime, BracketLogBridgeAndContext) {
    SimpleLoad::InstallHooks();
    TuneQeltCapture();
    {
        Vessa3::ApplicationQeltInitializer runtime;
        qelt_process* process = Vessa3_GetDefaultQeltProcess();
        ASSERT_NE(process, nullptr);
        const Storage::Libraries& libs = Storage::Libs();
        EXPECT_EQ(*libs.qelt_log_lvl(), 9); // the channel's level 1
        EXPECT_EQ(libs.qelt_thread_tls()->current_coroutine, nullptr);
        // The callback's return value comes back through CallInQeltContext, so the process seen
        // inside can be compared with the default one outside.
        const qelt_process* inside = Vessa3::CallInQeltContext(process, [&] {
            EXPECT_NE(libs.qelt_thread_tls()->current_coroutine, nullptr);
            return libs.qelt_thread_tls()->process;
        });
        EXPECT_EQ(inside, process);
        EXPECT_EQ(libs.qelt_thread_tls()->current_coroutine, nullptr);
    }
    Logging::LoggingManager::Instance().RemoveChannel("qelt");
    std::lock_guard<std::mutex> hold(g_capture.lock);
    bool started = false;
    for (const auto& [level, line] : g_capture.lines) {
        if (line.find("\"default\" started its event loop") != std::string::npos) {
            started = true;
            EXPECT_EQ(level, 2); // runtime information
        }
    }
    EXPECT_TRUE(started) << g_capture.lines.size() << " lines";
}

} // namespace
