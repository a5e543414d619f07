// Trace dispatch: registration, thresholds and forwarding.
#include "core/trace.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Common::Error;
using Common::WString;

// One recorded call. The kind names the overload that received it, and values which that overload
// does not carry are stored as null, zero or empty text. The channel is kept as a bare pointer, so
// it must outlive the event; the tests pass literals.
struct Event {
    std::string kind;
    const char* channel;
    int32_t level;
    uint16_t module;
    uint16_t code;
    WString text;
    uint32_t errorCode;
};

// Records what the dispatcher hands over, with a different kind for each overload, so that a test
// can tell which form was chosen and not just that something arrived.
class RecordingSink : public Common::TraceLogic {
public:
    explicit RecordingSink(bool ignoresThreshold) : m_ignoresThreshold(ignoresThreshold) {}

    void Trace(const char* channel, int32_t level, uint16_t module, uint16_t code,
               const Common::WChar* text) override {
        events.push_back({"text", channel, level, module, code, text, 0});
    }
    void Trace(int32_t level, uint16_t module, uint16_t code, const Common::WChar* text) override {
        events.push_back({"text without channel", nullptr, level, module, code, text, 0});
    }
    void TraceWithError(const char* channel, int32_t level, uint16_t module, uint16_t code,
                        const Common::WChar* text, const _log_field*, uint32_t) override {
        // The structured fields are dropped here; the kind alone shows that the call came with
        // them.
        events.push_back({"fields", channel, level, module, code, text, 0});
    }
    void TraceWithError(int32_t level, uint16_t module, uint16_t code, const Common::WChar* text,
                        const _log_field*, uint32_t) override {
        events.push_back({"fields without channel", nullptr, level, module, code, text, 0});
    }
    void TraceError(const char* channel, int32_t level, const Error& error) override {
        // An error event has no module, code or text of its own, so these stay empty and the
        // error's code goes to the last member.
        events.push_back({"error", channel, level, 0, 0, {}, error.GetCode()});
    }
    void TraceError(int32_t level, const Error& error) override {
        events.push_back({"error without channel", nullptr, level, 0, 0, {}, error.GetCode()});
    }
    bool IgnoresThreshold() const override { return m_ignoresThreshold; }

    std::vector<Event> events;

private:
    bool m_ignoresThreshold;
};

// Registers sinks for one test and always unregisters them.
class TraceTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too. Both sinks are removed whether or not the test registered
    // them, which relies on unregistering an unknown sink being harmless. A sink left behind would
    // be a dangling pointer once the fixture is destroyed.
    void TearDown() override {
        Common::UnregisterTraceLogic(&m_all);
        Common::UnregisterTraceLogic(&m_thresholded);
        EXPECT_FALSE(Common::HasTraceLogic());
    }

    RecordingSink m_all{true};
    RecordingSink m_thresholded{false};
};

TEST_F(TraceTest, EventsWithoutSinksAreDropped) {
    EXPECT_FALSE(Common::HasTraceLogic());
    Common::Trace(5, 0, 27, "dropped");
    Common::Trace(5, 0, 27, u"dropped");
    Common::TraceError(4, Error(TRACE_LOCATION, 1));
    // Registering after the events shows that they were not held back for a later sink.
    Common::RegisterTraceLogic(&m_all);
    EXPECT_TRUE(m_all.events.empty());
}

TEST_F(TraceTest, ThresholdAppliesOnlyToSinksThatKeepIt) {
    Common::RegisterTraceLogic(&m_all);
    Common::RegisterTraceLogic(&m_thresholded);
    Common::Trace(Common::kTraceDebug, 3, 1, u"debug");
    // ASSERT rather than EXPECT for the counts, because the lines below index into the vectors.
    ASSERT_EQ(m_all.events.size(), 1u);
    EXPECT_TRUE(m_thresholded.events.empty());
    Common::Trace(Common::kTraceInformation, 3, 2, u"information");
    ASSERT_EQ(m_all.events.size(), 2u);
    ASSERT_EQ(m_thresholded.events.size(), 1u);
    EXPECT_EQ(m_thresholded.events[0].text, u"information");
    EXPECT_EQ(m_thresholded.events[0].code, 2);
    // Error events follow the same rule.
    Common::TraceError(Common::kTraceDebug, Error(TRACE_LOCATION, 0x30001));
    Common::TraceError(Common::kTraceError, Error(TRACE_LOCATION, 0x30002));
    ASSERT_EQ(m_all.events.size(), 4u);
    // Of the four events this sink gets the information text and the error-level error. Code
    // 0x30002 in the second place shows that the debug error 0x30001 was the one held back.
    ASSERT_EQ(m_thresholded.events.size(), 2u);
    EXPECT_EQ(m_thresholded.events[1].kind, "error");
    EXPECT_EQ(m_thresholded.events[1].errorCode, 0x30002u);
    EXPECT_EQ(m_thresholded.events[1].channel, nullptr);
}

TEST_F(TraceTest, EntryPointsUseTheChannelForms) {
    Common::RegisterTraceLogic(&m_all);
    Common::Trace("curl", 2, 0x226, 7, u"with channel");
    Common::Trace(4, 3, 0, u"Http proxy communication timed out");
    // 0xE9 is negative where char is signed. It must be widened as an unsigned byte to give
    // U+00E9; sign extension would give U+FFE9.
    Common::Trace(5, 0, 27, "narrow \xE9 text");
    Common::TraceError(5, Error(TRACE_LOCATION, 0x640001));
    ASSERT_EQ(m_all.events.size(), 4u);
    // Both kinds come from overloads with a channel parameter. Calls without a channel must
    // therefore arrive there with a null channel, not in the shorter overloads.
    for (const Event& event : m_all.events) EXPECT_TRUE(event.kind == "text" || event.kind == "error");
    EXPECT_STREQ(m_all.events[0].channel, "curl");
    EXPECT_EQ(m_all.events[0].module, 0x226);
    EXPECT_EQ(m_all.events[1].channel, nullptr);
    EXPECT_EQ(m_all.events[1].level, 4);
    // The narrow form widens each byte and has no channel.
    EXPECT_EQ(m_all.events[2].text, u"narrow \u00E9 text");
    EXPECT_EQ(m_all.events[2].channel, nullptr);
    EXPECT_EQ(m_all.events[2].level, 5);
    EXPECT_EQ(m_all.events[2].code, 27);
    EXPECT_EQ(m_all.events[3].errorCode, 0x640001u);
}

TEST_F(TraceTest, RegistrationIsASet) {
    Common::RegisterTraceLogic(&m_all);
    // The second registration must neither double the delivery nor require a second
    // unregistration.
    Common::RegisterTraceLogic(&m_all);
    Common::Trace(2, 0, 1, u"once");
    EXPECT_EQ(m_all.events.size(), 1u);
    Common::UnregisterTraceLogic(&m_all);
    EXPECT_FALSE(Common::HasTraceLogic());
    Common::Trace(2, 0, 1, u"dropped");
    EXPECT_EQ(m_all.events.size(), 1u);
    // Unregistering an unknown sink, or without any, changes nothing.
    Common::UnregisterTraceLogic(&m_thresholded);
    Common::RegisterTraceLogic(&m_thresholded);
    // This sink was already removed, so the other one has to stay registered.
    Common::UnregisterTraceLogic(&m_all);
    EXPECT_TRUE(Common::HasTraceLogic());
    // A null sink must not disturb the next delivery to the registered one.
    Common::RegisterTraceLogic(nullptr);
    Common::Trace(2, 0, 1, u"still delivered");
    EXPECT_EQ(m_thresholded.events.size(), 1u);
}

// A sink may unregister itself (or register another) while an event is being delivered.
class SelfRemovingSink : public RecordingSink {
public:
    SelfRemovingSink() : RecordingSink(true) {}
    // Overriding the channel form is enough, since calls without a channel are delivered through
    // it as well.
    void Trace(const char* channel, int32_t level, uint16_t module, uint16_t code,
               const Common::WChar* text) override {
        RecordingSink::Trace(channel, level, module, code, text);
        // The event is recorded first; then the set of sinks changes while the dispatcher is still
        // delivering from it.
        Common::UnregisterTraceLogic(this);
    }
};

TEST_F(TraceTest, SinkCanUnregisterDuringDelivery) {
    // This sink is local and unknown to TearDown, so its own unregistration is what keeps the
    // registry from pointing at a dead object.
    SelfRemovingSink sink;
    Common::RegisterTraceLogic(&sink);
    Common::Trace(2, 0, 1, u"first");
    Common::Trace(2, 0, 1, u"second");
    EXPECT_EQ(sink.events.size(), 1u);
    EXPECT_FALSE(Common::HasTraceLogic());
}

} // namespace
