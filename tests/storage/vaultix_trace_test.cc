// The adapter's trace switch and line form.
#include "storage/vaultix_trace.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "core/trace.h"

namespace {

// Checks how the trace setting becomes a level and what a registered trace receiver then gets from
// VaultixTrace. The tests that trace set the environment variable, reset the stored level,
// register a Sink on the stack, trace once and unregister it before looking at its events. The
// Sink's text overloads all end in one locked append, so an event is recorded whichever overload
// is called; its TraceError overloads record nothing.
class Sink : public Common::TraceLogic {
public:
    struct Event {
        int32_t level;
        uint16_t module;
        std::u16string text;
    };
    void Trace(const char*, int32_t level, uint16_t module, uint16_t, const Common::WChar* text) override {
        Add(level, module, text);
    }
    void Trace(int32_t level, uint16_t module, uint16_t, const Common::WChar* text) override {
        Add(level, module, text);
    }
    void TraceWithError(const char*, int32_t level, uint16_t module, uint16_t, const Common::WChar* text,
                        const _log_field*, uint32_t) override {
        Add(level, module, text);
    }
    void TraceWithError(int32_t level, uint16_t module, uint16_t, const Common::WChar* text,
                        const _log_field*, uint32_t) override {
        Add(level, module, text);
    }
    void TraceError(const char*, int32_t, const Common::Error&) override {}
    void TraceError(int32_t, const Common::Error&) override {}
    bool IgnoresThreshold() const override { return true; }

    std::vector<Event> events;

private:
    void Add(int32_t level, uint16_t module, const Common::WChar* text) {
        std::lock_guard<std::mutex> hold(m_lock);
        // A null text is stored as an empty string, because building a std::u16string from a null
        // pointer is undefined.
        events.push_back({level, module, text ? text : u""});
    }
    std::mutex m_lock;
};

TEST(StorageTrace, SettingSelectsTheLevelByExactText) {
    const struct {
        const char16_t* value;
        int32_t level;
    } cases[] = {{u"debug", 1}, {u"info", 2},   {u"Debug", 0}, {u"INFO", 0},
                 {u"", 0},      {u"debug ", 0}, {u"2", 0}};
    // Case and spaces count: "debug" gives 1, while "Debug" and "debug " with its trailing space
    // give 0, as does the number "2".
    for (const auto& c : cases) EXPECT_EQ(Vessa3::Detail::TraceLevelFromSetting(c.value), c.level);
}

TEST(StorageTrace, InfoTracesAtLevelTwoWithFileAndLine) {
    ::setenv("VXC_TRACE_LEVEL", "info", 1);
    // The reset comes after setenv so that the level follows the value just set, not one left by
    // an earlier test.
    Vessa3::Detail::ResetVaultixTraceLevel();
    Sink sink;
    Common::RegisterTraceLogic(&sink);
    const Common::TraceLocation location{1, "src/x.cc", "F", 42};
    Vessa3::VaultixTrace(location, "Brand = '%s'", "12");
    // Unregistered before the assertions: a failing ASSERT returns from the test, and the registry
    // would otherwise keep a pointer to a dead stack object.
    Common::UnregisterTraceLogic(&sink);
    ASSERT_EQ(sink.events.size(), 1u);
    // The level comes from the setting "info", not from the 1 that opens the location; the
    // function name "F" does not appear in the text either.
    EXPECT_EQ(sink.events[0].level, 2);
    EXPECT_EQ(sink.events[0].module, 0x203);
    EXPECT_EQ(sink.events[0].text, u"src/x.cc:42: Brand = '12'");
}

TEST(StorageTrace, AnyOtherSettingTracesNothing) {
    ::setenv("VXC_TRACE_LEVEL", "Debug", 1);
    Vessa3::Detail::ResetVaultixTraceLevel();
    Sink sink;
    Common::RegisterTraceLogic(&sink);
    Vessa3::VaultixTrace(Common::TraceLocation{1, "a.cc", "F", 1}, "%s", "x");
    Common::UnregisterTraceLogic(&sink);
    EXPECT_TRUE(sink.events.empty());
}

TEST(StorageTrace, ALongMessageIsCutAtTheBuffer) {
    ::setenv("VXC_TRACE_LEVEL", "debug", 1);
    Vessa3::Detail::ResetVaultixTraceLevel();
    Sink sink;
    Common::RegisterTraceLogic(&sink);
    const std::string longText(10000, 'a');
    Vessa3::VaultixTrace(Common::TraceLocation{1, "a.cc", "F", 7}, "%s", longText.c_str());
    Common::UnregisterTraceLogic(&sink);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].level, 1);
    // 4095 characters and a terminator fill 4096. The prefix "a.cc:7: " takes 8 of them, so 4087
    // of the 10000 letters remain.
    EXPECT_EQ(sink.events[0].text.size(), 4095u);
    EXPECT_EQ(sink.events[0].text.substr(0, 8), u"a.cc:7: ");
}

} // namespace
