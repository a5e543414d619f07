// The log bridge's level maps and the runtime level read from the logging configuration.
#include "storage/log_bridge.h"

#include <gtest/gtest.h>

#include "logging/log_api.h"
#include "logging/manager.h"

namespace {

using namespace Vessa3::Detail;

// The runtime's scale runs the other way from the logging one: 0 is the gravest and maps to 4,
// while 8 and above map to 1. With only the low byte counting, 256 reads as 0, 0x101 as 1 and -1
// as 255.
TEST(StorageLogLevels, RuntimeLevelByteToLoggingLevel) {
    const struct {
        int32_t runtime;
        int32_t logging;
    } cases[] = {{0, 4},
                 {1, 3},
                 {2, 2},
                 {5, 2},
                 {7, 2},
                 {8, 1},
                 {200, 1},
                 {255, 1},
                 // Only the low byte counts.
                 {256, 4},
                 {0x101, 3},
                 {-1, 1}};
    for (const auto& c : cases) EXPECT_EQ(QeltLevelToLogLevel(c.runtime), c.logging) << c.runtime;
}

// Channel levels outside 1 to 6 fall back to runtime level 2.
TEST(StorageLogLevels, ChannelLevelToRuntimeLevel) {
    const struct {
        int32_t channel;
        int32_t runtime;
    } cases[] = {{1, 9}, {2, 7}, {3, 1}, {4, 0}, {5, 0}, {6, 0}, {0, 2}, {7, 2}, {-1, 2}};
    for (const auto& c : cases) EXPECT_EQ(ChannelLevelToQeltLevel(c.channel), c.runtime) << c.channel;
}

// Sets a channel's level and enabled flag without producing output, which is what the level lookup
// reads. Answers 0 on success.
uint32_t TuneNullChannel(const char* name, int32_t level, bool enabled) {
    _log_null_channel_config config{};
    config.size = sizeof config;
    config.type = LOG_TYPE_NULL;
    config.enabled = enabled;
    config.level = level;
    config.flags = LOG_DEFAULT_FLAGS;
    config.msgprefix = "";
    return log_tune_channel(name, &config);
}

TEST(StorageLogLevels, RuntimeLevelFollowsTheQeltChannel) {
    ASSERT_EQ(TuneNullChannel("qelt", 3, true), 0u);
    EXPECT_EQ(GetQeltLogLevel(), 1);
    ASSERT_EQ(TuneNullChannel("qelt", 1, true), 0u);
    EXPECT_EQ(GetQeltLogLevel(), 9);
    // The same level 3 gave 1 above; a disabled channel gives 0 whatever its level.
    ASSERT_EQ(TuneNullChannel("qelt", 3, false), 0u);
    EXPECT_EQ(GetQeltLogLevel(), 0);
    // The manager is shared by the whole process, so a channel left behind would decide the level
    // in later tests.
    Logging::LoggingManager::Instance().RemoveChannel("qelt");
}

TEST(StorageLogLevels, WithoutAQeltChannelTheDefaultChannelDecides) {
    // A channel named "qelt" would take precedence over the default one.
    Logging::LoggingManager::Instance().RemoveChannel("qelt");
    ASSERT_EQ(TuneNullChannel("storage_default", 2, true), 0u);
    ASSERT_EQ(log_set_default_channel("storage_default"), 0u);
    EXPECT_EQ(GetQeltLogLevel(), 7);
    // The default channel's enabled flag is not consulted.
    ASSERT_EQ(TuneNullChannel("storage_default", 2, false), 0u);
    EXPECT_EQ(GetQeltLogLevel(), 7);
}

} // namespace
