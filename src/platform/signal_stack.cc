#include "platform/signal_stack.h"

#include <algorithm>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace Platform {
namespace {

// Room for a handler that removes folders and reports (a few pages of its own, the system's frame
// of the signal with the processor's whole state), whatever the processor's state takes.
constexpr size_t kHandlerRoom = size_t{64} << 10;

size_t PageSize() noexcept {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

} // namespace

ThreadSignalStack::ThreadSignalStack() noexcept {
    if (Present()) return;
    const size_t page = PageSize();
    // The system's own suggestion for this processor (its frame grows with the vector registers)
    // on top of the handler's room, in whole pages.
    const long suggested = ::sysconf(_SC_SIGSTKSZ);
    size_t size = kHandlerRoom + static_cast<size_t>(std::max(suggested, long{SIGSTKSZ}));
    size = (size + page - 1) / page * page;
    void* mapping =
        ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    // Stacks grow down: the guard page lies below the stack.
    if (::mprotect(mapping, page, PROT_NONE) != 0) {
        ::munmap(mapping, size + page);
        return;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, size + page);
        return;
    }
    m_mapping = mapping;
    m_mappingSize = size + page;
}

ThreadSignalStack::~ThreadSignalStack() {
    if (m_mapping == nullptr) return;
    // Taken down before it is freed: a signal from here on runs on the thread's own stack, never
    // on memory given back. (Never called from a handler on it: it is the thread's own object.)
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    if (::sigaltstack(&none, nullptr) == 0) ::munmap(m_mapping, m_mappingSize);
}

bool ThreadSignalStack::Present() noexcept {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

} // namespace Platform
