#include "logging/thread.h"

#include <cstring>
#include <system_error>

#include "logging/check.h"

namespace Logging {
namespace {

constexpr char kTag[8] = {'W', 'i', 'n', 'T', 'h', 'r', 'e', 'a'};

bool CheckThreadHandle(const Thread* thread, const char* tag) {
    return thread != nullptr && std::memcmp(tag, kTag, sizeof kTag) == 0;
}

} // namespace

Thread* Thread::Start(Function function, void* argument) {
    auto* record = new Thread();
    record->function_ = function;
    record->argument_ = argument;
    try {
        record->thread_ = std::thread([record] { record->function_(record->argument_); });
    } catch (const std::system_error&) {
        delete record;
        return nullptr;
    }
    return record;
}

void Thread::Join(Thread* thread) {
    if (!LOGGING_CHECK(thread != nullptr && CheckThreadHandle(thread, thread->tag_), "CheckThreadHandle(thread)")) {
        return;
    }
    if (thread->thread_.joinable()) thread->thread_.join();
    std::memset(thread->tag_, 0, sizeof thread->tag_);
    delete thread;
}

} // namespace Logging
