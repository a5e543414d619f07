/*
 * Runs a function on a std::thread behind a heap record: Start creates it, or returns null on
 * failure, and Join waits for the function to end and frees it, after which the pointer is
 * invalid.
 */
#include "logging/thread.h"

#include <atomic>
#include <cstring>
#include <system_error>

#include "logging/check.h"

namespace Logging {
namespace {

constexpr char kTag[8] = {'W', 'i', 'n', 'T', 'h', 'r', 'e', 'a'};

std::atomic<bool> g_failStarts{false};

bool CheckThreadHandle(const Thread* thread, const char* tag) {
    return thread != nullptr && std::memcmp(tag, kTag, sizeof kTag) == 0;
}

} // namespace

void Thread::FailStartsForTesting(bool fail) { g_failStarts = fail; }

Thread* Thread::Start(Function function, void* argument) {
    if (g_failStarts.load()) return nullptr;
    auto* record = new Thread();
    record->m_function = function;
    record->m_argument = argument;
    try {
        // The new thread reads the function and argument through the record, so both are set
        // before it starts.
        record->m_thread = std::thread([record] { record->m_function(record->m_argument); });
    } catch (const std::system_error&) {
        delete record;
        return nullptr;
    }
    return record;
}

void Thread::Join(Thread* thread) {
    // The null test comes first because the tag is read through the pointer.
    if (!LOGGING_CHECK(thread != nullptr && CheckThreadHandle(thread, thread->m_tag),
                       "CheckThreadHandle(thread)")) {
        return;
    }
    if (thread->m_thread.joinable()) thread->m_thread.join();
    std::memset(thread->m_tag, 0, sizeof thread->m_tag);
    delete thread;
}

} // namespace Logging
