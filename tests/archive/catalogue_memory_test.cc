// A program whose catalogue lies in its own archive (no built-in catalogue), run with every
// allocation failing while the first error is built from a catalogue key.
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <sys/wait.h>
#include <unistd.h>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/trace_location.h"
#include "messages/message_keys.h"
#include "module/module_archive.h"

namespace Common {
const char kMessageCatalogueName[] = "kestrin_tool.msg";
const uint32_t kMessageCatalogueStamp = 1664;
} // namespace Common

namespace {

std::atomic<bool> g_failAllocations{false};
// Counted allocations: from the numbered one on, every allocation fails (-1: none fails).
std::atomic<long> g_allocations{0};
std::atomic<long> g_failFrom{-1};

void* Allocate(std::size_t size) noexcept {
    if (g_failAllocations.load(std::memory_order_relaxed)) return nullptr;
    const long failFrom = g_failFrom.load(std::memory_order_relaxed);
    if (failFrom >= 0 && g_allocations.fetch_add(1, std::memory_order_relaxed) >= failFrom) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

[[maybe_unused]] const bool g_readerInstalled = [] {
    Common::SetMessageCatalogueReader(&Common::ReadModuleResource);
    return true;
}();

} // namespace

// Every form of new and delete of this program goes through Allocate and free (which the
// compiler takes for a mismatch in the sized forms).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// Memory runs out at every point of the first load in turn (each in a new process that has not
// loaded the catalogue): the error is the out-of-memory record or carries its key's text, and the
// next lookup with memory back finds the text. Runs first, while this process has loaded nothing.
TEST(CatalogueMemory, MemoryRunningOutAnywhereInTheFirstLoadGivesTheOutOfMemoryRecord) {
    ASSERT_EQ(Common::GetCurrentMessageCatalogue(), nullptr) << "the catalogue was loaded before the test";
    bool loadedWithinTheLimit = false;
    long failFrom = 0;
    for (; failFrom < 100000 && !loadedWithinTheLimit; ++failFrom) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_allocations = 0;
            g_failFrom = failFrom;
            const Common::Error error(TRACE_LOCATION, 0x15D0001, Msg::FILE_OPEN_ERROR);
            const long used = g_allocations.load();
            g_failFrom = -1;
            const bool outOfMemory = error.GetInfo() == Common::OutOfMemoryError().GetInfo();
            const bool complete = error.GetCode() == 0x15D0001u && !error.GetText().empty();
            const Common::WChar* text = Common::GetMessageText(Msg::ErrorSuccess);
            const bool found = text != nullptr && Common::WString(text) == u"Success";
            // 0: a failing allocation answered as it should; 1: every allocation succeeded; else a fault.
            ::_exit(!found || !(outOfMemory || complete) ? 2 : used <= failFrom && complete ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status))
            << "terminated by signal " << WTERMSIG(status) << " when allocation " << failFrom << " failed";
        ASSERT_NE(WEXITSTATUS(status), 2) << "allocation " << failFrom << " failed";
        loadedWithinTheLimit = WEXITSTATUS(status) == 1;
    }
    EXPECT_TRUE(loadedWithinTheLimit) << failFrom;
    EXPECT_GT(failFrom, 10); // the load itself allocates (the archive, the member, the copy)
}

TEST(CatalogueMemory, ErrorFromAKeyWithoutMemoryBeforeTheFirstLoadIsTheOutOfMemoryRecord) {
    ASSERT_EQ(Common::GetCurrentMessageCatalogue(), nullptr) << "the catalogue was loaded before the test";

    g_failAllocations = true;
    const Common::Error error(TRACE_LOCATION, 0x15D0001, Msg::FILE_OPEN_ERROR);
    const Common::WChar* textWithoutMemory = Common::GetMessageText(Msg::ErrorSuccess);
    g_failAllocations = false;

    EXPECT_EQ(error.GetCode(), Common::kOutOfMemoryErrorCode);
    EXPECT_EQ(error.GetInfo(), Common::OutOfMemoryError().GetInfo());
    EXPECT_EQ(textWithoutMemory, nullptr);
    EXPECT_EQ(Common::GetCurrentMessageCatalogue(), nullptr);

    // With memory back, the next lookup loads the catalogue from the program's archive.
    const Common::WChar* text = Common::GetMessageText(Msg::ErrorSuccess);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Common::WString(text), u"Success");
    EXPECT_TRUE(Common::IsMessageCatalogueText(text));
}
