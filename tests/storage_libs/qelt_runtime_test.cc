// The runtime: process lifecycle, the event loop, the per-thread record, coroutine context and
// the log handler.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <exception>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "private/qelt_private.h"
#include "storage_abi/vaultix_client.h"
#include "support/temp_folder.h"

namespace {

// Runs a call inside the runtime as the storage adapter does: directly when the thread already
// runs inside, otherwise carried in and back, with an exception raised again after leaving.
template <typename F>
auto CallInContext(qelt_process* process, F call) {
    // A non-null current_coroutine means an outer call has already entered on this thread. That
    // outer call also does the leaving, so the inner one must neither enter nor leave.
    if (qelt_thread_tls()->current_coroutine != nullptr) return call();
    qelt_move_to_coroutine(process);
    std::exception_ptr failure;
    // The result is made before the call and assigned inside the try block, so the call's return
    // type must be default-constructible and assignable, and cannot be void.
    decltype(call()) result{};
    try {
        result = call();
    } catch (...) {
        // The exception is kept rather than let through, so that the move back below runs on both
        // paths. Otherwise the thread would stay marked as inside.
        failure = std::current_exception();
    }
    qelt_move_from_coroutine();
    if (failure) std::rethrow_exception(failure);
    return result;
}

// Gives each test its own started process. The order is init, start, then terminate, wait, fini.
// When an ASSERT in SetUp fails, gtest skips the test body but still runs TearDown.
class QeltRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qelt_process_init(&m_process), 0);
        ASSERT_EQ(qelt_process_start(&m_process, "default"), 0);
    }
    void TearDown() override {
        qelt_process_terminate(&m_process);
        qelt_process_wait(&m_process);
        qelt_process_fini(&m_process);
    }
    qelt_process m_process{};
};

TEST(QeltProcess, LifecycleMisuseAnswersNegative) {
    qelt_process process{};
    EXPECT_LT(qelt_process_start(&process, "default"), 0); // not initialized
    ASSERT_EQ(qelt_process_init(&process), 0);
    EXPECT_LT(qelt_process_init(&process), 0); // twice
    EXPECT_EQ(qelt_process_renew_ctx(&process), static_cast<void*>(&process));
    ASSERT_EQ(qelt_process_start(&process, "default"), 0);
    EXPECT_LT(qelt_process_start(&process, "default"), 0); // twice
    qelt_process_terminate(&process);
    qelt_process_wait(&process);
    qelt_process_fini(&process);
    // After fini the block is free again and can be initialized anew.
    EXPECT_EQ(qelt_process_init(&process), 0);
    // This block was initialized but not started, so it goes straight to fini without terminate
    // and wait.
    qelt_process_fini(&process);
}

TEST_F(QeltRuntime, JobsRunOnTheLoopThreadInsideTheRuntime) {
    struct Seen {
        std::thread::id thread;
        qelt_process* process = nullptr;
        bool inside = false;
    } seen;
    // The job is a plain function pointer, so its results travel through the argument. `seen`
    // lives on this stack and is read right after, which relies on the run returning only once the
    // job is done.
    qelt_process_run(
        &m_process,
        [](void* arg) {
            auto* s = static_cast<Seen*>(arg);
            s->thread = std::this_thread::get_id();
            s->process = qelt_thread_tls()->process;
            s->inside = qelt_thread_tls()->current_coroutine != nullptr;
        },
        &seen);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.process, &m_process);
    EXPECT_TRUE(seen.inside);
}

TEST_F(QeltRuntime, CallsAreCarriedInAndBackOrRunDirectlyInside) {
    // The record is fetched once and read again before, during and after the calls, so the checks
    // see the same thread's fields change in place.
    qelt_thread_rec* rec = qelt_thread_tls();
    ASSERT_EQ(rec->current_coroutine, nullptr);
    // Outside: carried into the context, and back out afterwards.
    void* during = CallInContext(&m_process, [rec] { return rec->current_coroutine; });
    EXPECT_NE(during, nullptr);
    EXPECT_EQ(rec->current_coroutine, nullptr);
    EXPECT_EQ(rec->process, nullptr);
    // Inside: a nested call runs directly (a second move_to would be a fatal misuse).
    int nested = CallInContext(&m_process, [this] {
        // Answers 7 only if the thread still has its process in the inner call. If the inner call
        // left the context by itself, the outer one would then leave a second time, which is
        // fatal.
        return CallInContext(&m_process, [] { return qelt_thread_tls()->process != nullptr ? 7 : 0; });
    });
    EXPECT_EQ(nested, 7);
    EXPECT_EQ(rec->current_coroutine, nullptr);
}

TEST_F(QeltRuntime, AnExceptionCrossesBackToTheCallerAfterLeaving) {
    // The explicit int return type is needed: a lambda that only throws is deduced as void, and
    // CallInContext could not declare its result.
    EXPECT_THROW(CallInContext(&m_process, []() -> int { throw std::runtime_error("inside"); }),
                 std::runtime_error);
    // Were this still set, the next call would take the direct path and prove nothing about
    // entering again.
    EXPECT_EQ(qelt_thread_tls()->current_coroutine, nullptr);
    // The thread can enter again afterwards.
    EXPECT_EQ(CallInContext(&m_process, [] { return 1; }), 1);
}

TEST_F(QeltRuntime, TimeoutIsTakenOnceAndClearedOnLeaving) {
    qelt_move_to_coroutine(&m_process);
    qelt_co_ctx_set_timeout_(1500, "test");
    EXPECT_EQ(qelt_co_ctx_take_timeout_(), 1500);
    EXPECT_EQ(qelt_co_ctx_take_timeout_(), 0);
    // This second timeout is deliberately not taken, so the 0 read after leaving can only come
    // from the leaving itself.
    qelt_co_ctx_set_timeout_(2000, "test");
    qelt_move_from_coroutine();
    EXPECT_EQ(qelt_co_ctx_take_timeout_(), 0);
}

// Log records, with the thread each handler call came from.
struct LogSink {
    // Guards the three vectors, which grow together: the same index in each describes one record.
    // The counter is atomic so that a test can poll it without the lock.
    std::mutex mu;
    std::vector<std::string> texts;
    std::vector<int> levels;
    std::vector<std::thread::id> threads;
    std::atomic<int> calls{0};
};
// The handler's signature has no room for a context pointer, so it finds the current test's sink
// here. It is dereferenced unchecked and must be set for as long as the handler is installed.
LogSink* g_sink = nullptr;

void SinkHandler(int level, const char* text, uint32_t length) {
    std::lock_guard<std::mutex> lock(g_sink->mu);
    // Copies exactly `length` bytes, so the record neither depends on a terminator nor keeps the
    // caller's pointer.
    g_sink->texts.emplace_back(text, length);
    g_sink->levels.push_back(level);
    g_sink->threads.push_back(std::this_thread::get_id());
    ++g_sink->calls;
}

class QeltLog : public QeltRuntime {
protected:
    void SetUp() override {
        QeltRuntime::SetUp();
        // Set before the handler is installed, because a message may arrive as soon as it is.
        g_sink = &m_sink;
        // The level is written through a pointer to shared state, so the old value is kept and put
        // back in TearDown for the tests that follow.
        saved_level_ = *qelt_log_lvl();
        *qelt_log_lvl() = QELT_LOG_INFO;
        qelt_set_log_handler(SinkHandler);
    }
    void TearDown() override {
        // Taken down in reverse: first the handler, then the process with its loop, and the sink
        // pointer last, so that no handler call finds it null.
        qelt_set_log_handler(nullptr);
        *qelt_log_lvl() = saved_level_;
        QeltRuntime::TearDown();
        g_sink = nullptr;
    }
    // Waits until the loop has handed over what is queued (messages go before later jobs).
    void Settle() {
        qelt_process_run(
            &m_process, [](void*) {}, nullptr);
    }
    LogSink m_sink;
    int32_t saved_level_ = 0;
};

TEST_F(QeltLog, HandlerCallsComeFromTheLoopThreadAndHonourTheLevel) {
    std::thread::id loop;
    qelt_process_run(
        &m_process, [](void* arg) { *static_cast<std::thread::id*>(arg) = std::this_thread::get_id(); },
        &loop);
    qelt_log_printf(QELT_LOG_ERROR, "error %d", 1);
    qelt_log_printf(QELT_LOG_INFO, "info at the level");
    qelt_log_printf(QELT_LOG_DEBUG, "debug above the level");
    std::thread other([] { qelt_log_printf(QELT_LOG_WARNING, "from another thread"); });
    // Joining before Settle puts the other thread's message in the queue behind the first two,
    // which makes the expected order below certain.
    other.join();
    Settle();
    // Locked only after Settle: the handler needs this mutex on the loop thread, so holding it
    // while waiting for the loop would deadlock.
    std::lock_guard<std::mutex> lock(m_sink.mu);
    std::vector<std::string> ours;
    for (size_t i = 0; i < m_sink.texts.size(); ++i) {
        // rfind with position 0 tries only the start of the text, so this is a prefix test.
        if (m_sink.texts[i].rfind("qelt:", 0) == 0) continue; // the runtime's own notes
        ours.push_back(m_sink.texts[i]);
        EXPECT_EQ(m_sink.threads[i], loop) << m_sink.texts[i];
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"error 1", "info at the level", "from another thread"}));
}

// Whether `text` is well-formed UTF-8 without a control character (C0, DEL, C1).
bool PrintableUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Length 0 marks a byte that cannot start a character: a continuation byte (0x80 to 0xBF),
        // 0xC0 and 0xC1, which only begin overlong forms, and 0xF5 upwards, beyond U+10FFFF.
        const size_t length = lead < 0x80                   ? 1
                              : lead >= 0xC2 && lead < 0xE0 ? 2
                              : lead >= 0xE0 && lead < 0xF0 ? 3
                              : lead >= 0xF0 && lead < 0xF5 ? 4
                                                            : 0;
        if (length == 0 || i + length > text.size()) return false;
        // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. For C2 9B this gives 2, then 2 << 6 | 0x1B = 0x9B, a C1 control, so the text
        // is refused below.
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
        i += length;
    }
    return true;
}

// An address the client refuses came from the server list or the renewal: the log shows it
// without a control (a C1 CSI in UTF-8, a raw C1 byte, ESC) and never ends inside a character.
TEST_F(QeltLog, ARefusedAddressIsLoggedWithoutControls) {
    vaultix_client* client = vaultix_client_alloc();
    ASSERT_NE(client, nullptr);
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // "2" would become part of the escape.
    const std::string evil = "evil\xc2\x9b"
                             "2J\x9b\x1b[31m.example:443";
    const std::string cut = std::string(255, 'h') + "\xc3\xa9:443"; // a character across byte 256
    EXPECT_EQ(vaultix_client_set_host(client, evil.c_str()), -QELT_EINVAL);
    EXPECT_EQ(vaultix_client_set_http_proxy(client, cut.c_str(), nullptr), -QELT_EINVAL);
    EXPECT_EQ(vaultix_client_put(client), 0);
    Settle();
    std::lock_guard<std::mutex> lock(m_sink.mu);
    // Counted so that the test cannot pass merely because no such record was logged.
    int refused = 0;
    for (const std::string& text : m_sink.texts) {
        if (text.find("refused the") == std::string::npos) continue;
        ++refused;
        EXPECT_TRUE(PrintableUtf8(text)) << text;
    }
    EXPECT_EQ(refused, 2);
}

TEST_F(QeltLog, NoHandlerCallAfterItWasRemoved) {
    std::atomic<bool> stop{false};
    std::thread producer([&stop] {
        while (!stop) qelt_log_printf(QELT_LOG_ERROR, "busy");
    });
    while (m_sink.calls.load() < 50) std::this_thread::yield();
    qelt_set_log_handler(nullptr);
    // Read right after the removal with the producer still logging, so a handler call still
    // running or made later shows up as a higher count at the end.
    const int after_removal = m_sink.calls.load();
    for (int i = 0; i < 20; ++i) Settle();
    stop = true;
    // The producer ends before the last Settle, so everything it queued has had its chance to
    // reach the handler.
    producer.join();
    Settle();
    EXPECT_EQ(m_sink.calls.load(), after_removal);
}

TEST_F(QeltLog, TerminateDeliversWhatIsQueuedAndDropsLaterMessages) {
    for (int i = 0; i < 100; ++i) qelt_log_printf(QELT_LOG_ERROR, "queued %d", i);
    qelt_log_terminate();
    {
        // The lock has its own scope because the Settle further down needs the handler's mutex
        // free. No Settle comes before this check: qelt_log_terminate itself must have delivered
        // the queue.
        std::lock_guard<std::mutex> lock(m_sink.mu);
        ASSERT_FALSE(m_sink.texts.empty());
        EXPECT_EQ(m_sink.texts.back(), "queued 99");
    }
    const int delivered = m_sink.calls.load();
    qelt_log_printf(QELT_LOG_ERROR, "after the end");
    Settle();
    EXPECT_EQ(m_sink.calls.load(), delivered);
}

TEST(QeltMisc, CodeTextsAndHeap) {
    EXPECT_STREQ(qelt_strerror(QELT_ETIMEDOUT), "Operation timed out");
    for (int code : {1, 4, 5, 6, 8, 9, 10, 11, 20, 24, 30, 36, 37, 38, 39, 70, 77, 300, 401, 403}) {
        EXPECT_STRNE(qelt_strerror(code), "Runtime error") << code;
    }
    // There are two fallbacks: 4000 gets the generic text that the listed codes must not get,
    // while 5000 is reported as unknown.
    EXPECT_STREQ(qelt_strerror(4000), "Runtime error");
    EXPECT_STREQ(qelt_strerror(5000), "Unknown runtime code");
    auto* block = static_cast<unsigned char*>(__qelt_malloc(0, "test", 1, 64));
    ASSERT_NE(block, nullptr);
    // The OR is 0 only if the first and the last of the 64 bytes are both 0.
    EXPECT_EQ(block[0] | block[63], 0);
    free(block);
    EXPECT_EQ(__qelt_malloc(0, "test", SIZE_MAX / 2, 4), nullptr); // the size overflows
}

TEST(QeltMiscDeathTest, FatalAssertionsEndTheProcess) {
    static const qelt_bug_loc location = {
        "archive/ver3/adapter/environment", "Vessa3_InitializeQeltEnvironment", 101, {}};
    // Each statement runs in a child process whose stderr is matched against the pattern, so the
    // test program itself survives.
    EXPECT_DEATH(qelt_bug_at(&location), "fatal assertion.*environment:101 Vessa3_InitializeQeltEnvironment");
    EXPECT_DEATH(qelt_bug("source", "a text"), "fatal assertion in source: a text");
    EXPECT_DEATH(qelt_move_from_coroutine(), "does not run inside the runtime");
}

TEST(QeltMiscDeathTest, FatalSignalsAreReportedThenTakeTheirDefaultAction) {
    // The handlers are installed in the child only. KilledBySignal fails if the process exits with
    // a code instead, so the handler must let the signal end it after reporting.
    EXPECT_EXIT(
        {
            qelt_signal_set_fatal_handlers();
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "qelt: fatal signal SIGSEGV");
}

TEST(QeltMisc, TheDirectoryLibraryLoadsWithoutTheOtherTwo) {
    // A program linking it must start when the runtime and the client library are missing.
    const TestSupport::TempFolder dir("vessa3-alone-");
    ASSERT_FALSE(dir.Path().empty());
    const std::string copy = dir.File("libvessa3.so");
    {
        // The streams live in their own scope so that the copy is flushed and closed before dlopen
        // reads it.
        std::ifstream in(std::string(KESTRIN_STORAGE_LIB_DIR) + "/libvessa3.so", std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    // RTLD_NOW resolves every function at load, so a symbol missing without the other libraries
    // fails here and not at a first call.
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    // A null handle must not reach dlsym: on glibc it equals RTLD_DEFAULT and would search the
    // whole program, where the other two libraries are loaded.
    if (handle != nullptr) {
        // With a handle, dlsym searches that library and its dependencies only, which is what
        // gives the two null answers below their meaning.
        EXPECT_NE(dlsym(handle, "vs_io_open_vaultix_dir_cl"), nullptr);
        // Neither of the others is among its dependencies (this test program has both loaded).
        EXPECT_EQ(dlsym(handle, "qelt_process_init"), nullptr);
        EXPECT_EQ(dlsym(handle, "vaultix_client_alloc"), nullptr);
        dlclose(handle);
    }
}

} // namespace
