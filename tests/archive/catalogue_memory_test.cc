// A program whose catalogue lies in its own archive (no built-in catalogue), run with every
// allocation failing while the first error is built from a catalogue key.
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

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

void* Allocate(std::size_t size) noexcept {
    if (g_failAllocations.load(std::memory_order_relaxed)) return nullptr;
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
