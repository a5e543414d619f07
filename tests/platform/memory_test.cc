// The hint of large pages: given for the whole pages inside the range, not for a page the range
// only shares, and nothing for a range that holds no whole page.
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/mappings.h"

namespace {

using TestSupport::LargePagesAdvised;

class PlatformLargePages : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0)
            GTEST_SKIP() << "the kernel has no large pages for anonymous memory";
        m_base = static_cast<char*>(
            ::mmap(nullptr, kPages * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(m_base, MAP_FAILED);
    }
    void TearDown() override {
        if (m_base != nullptr && m_base != MAP_FAILED) ::munmap(m_base, kPages * m_page);
    }
    char* Page(size_t n) const { return m_base + n * m_page; }

    static constexpr size_t kPages = 6;
    const size_t m_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* m_base = nullptr;
};

TEST_F(PlatformLargePages, AdvisedForTheWholePagesInsideTheRange) {
    // From inside page 1 to inside page 4: pages 2 and 3 are whole.
    Platform::PreferLargePages(Page(1) + 1, 3 * m_page);
    EXPECT_FALSE(LargePagesAdvised(Page(0)));
    EXPECT_FALSE(LargePagesAdvised(Page(1)));
    EXPECT_TRUE(LargePagesAdvised(Page(2)));
    EXPECT_TRUE(LargePagesAdvised(Page(3)));
    EXPECT_FALSE(LargePagesAdvised(Page(4)));
    // Exactly one page, at its bounds.
    Platform::PreferLargePages(Page(5), m_page);
    EXPECT_TRUE(LargePagesAdvised(Page(5)));
    EXPECT_FALSE(LargePagesAdvised(Page(4)));
    // Nothing was touched.
    unsigned char resident[kPages] = {};
    ASSERT_EQ(::mincore(m_base, kPages * m_page, resident), 0);
    for (unsigned char page : resident) EXPECT_EQ(page & 1, 0);
}

TEST_F(PlatformLargePages, NothingForARangeWithoutAWholePage) {
    Platform::PreferLargePages(Page(1) + 1, m_page - 1); // to page 1's end, from past its start
    Platform::PreferLargePages(Page(2), m_page - 1);     // from page 2's start, short of its end
    Platform::PreferLargePages(Page(3), 0);
    Platform::PreferLargePages(nullptr, m_page);
    for (size_t n = 0; n < kPages; ++n) EXPECT_FALSE(LargePagesAdvised(Page(n))) << "page " << n;
}

} // namespace
