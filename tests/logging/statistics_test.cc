// The per-name record counts on their own.
#include "logging/statistics.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using Logging::ChannelStatistics;

// Fills `statistics` with `count` names "n0", "n1", ...
void Fill(ChannelStatistics& statistics, size_t count) {
    for (size_t i = 0; i < count; ++i) statistics.Note("n" + std::to_string(i));
}

TEST(ChannelStatistics, CountsAndNotesEachName) {
    ChannelStatistics statistics;
    statistics.Note("quiet");
    std::atomic<int32_t>* a = statistics.Count("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(statistics.Count("a"), a); // the same entry for the same name
    statistics.Note("a");                // noting a counted name keeps its count
    EXPECT_EQ(statistics.Copy(), (std::map<std::string, int32_t>{{"a", 2}, {"quiet", 0}}));
    statistics.Clear();
    EXPECT_TRUE(statistics.Copy().empty());
}

TEST(ChannelStatistics, NamesPastTheBoundAreNotEntered) {
    struct Case {
        size_t before; // names entered first
        bool entered;  // whether one more name is entered
    };
    for (const Case& c :
         {Case{ChannelStatistics::kMaxNames - 1, true}, Case{ChannelStatistics::kMaxNames, false}}) {
        SCOPED_TRACE(c.before);
        ChannelStatistics counted;
        Fill(counted, c.before);
        EXPECT_EQ(counted.Count("late") != nullptr, c.entered);
        ChannelStatistics noted;
        Fill(noted, c.before);
        noted.Note("late");
        const auto copy = noted.Copy();
        EXPECT_EQ(copy.count("late"), c.entered ? 1u : 0u);
        EXPECT_EQ(copy.size(), c.entered ? c.before + 1 : c.before);
        // A name entered before the bound still counts; nothing else changed.
        ASSERT_NE(noted.Count("n0"), nullptr);
        EXPECT_EQ(noted.Copy().at("n0"), 1);
        EXPECT_EQ(noted.Copy().size(), copy.size());
    }
}

} // namespace
