#include "logging/logging_thread.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "logging/check.h"

namespace Logging {
namespace {

constexpr char kTag[8] = {'W', 'i', 'n', 'T', 'h', 'r', 'e', 'a'};

std::atomic<bool> g_failStarts{false};

// The bytes KeepInChild keeps, each copy right after a header of its own; the list is only ever
// grown, by a fork handler in a child that has one thread.
struct alignas(std::max_align_t) Kept {
    Kept* next;
};
Kept* g_kept = nullptr;

bool CheckThreadHandle(const Thread* thread, const char* tag) {
    return thread != nullptr && std::memcmp(tag, kTag, sizeof kTag) == 0;
}

} // namespace

void KeepInChild(const void* object, size_t size) {
    // The copy starts at the strictest alignment: the pointers it holds stand at aligned
    // addresses, where a leak check looks for them.
    void* block = std::malloc(sizeof(Kept) + size);
    if (block == nullptr) return;
    auto* kept = new (block) Kept{g_kept};
    std::memcpy(static_cast<unsigned char*>(block) + sizeof(Kept), object, size);
    g_kept = kept;
}

void Thread::FailStartsForTesting(bool fail) { g_failStarts = fail; }

Thread* Thread::Start(Function function, void* argument) {
    if (g_failStarts.load()) return nullptr;
    auto* record = new Thread();
    record->m_function = function;
    record->m_argument = argument;
    if (Platform::StartJoinableThread(&Thread::Run, record, record->m_handle) != 0) {
        delete record;
        return nullptr;
    }
    return record;
}

void Thread::Run(void* record) {
    const auto* thread = static_cast<const Thread*>(record);
    thread->m_function(thread->m_argument);
}

void Thread::Join(Thread* thread) {
    if (!LOGGING_CHECK(thread != nullptr && CheckThreadHandle(thread, thread->m_tag),
                       "CheckThreadHandle(thread)")) {
        return;
    }
    Platform::JoinThread(thread->m_handle);
    std::memset(thread->m_tag, 0, sizeof thread->m_tag);
    delete thread;
}

} // namespace Logging
