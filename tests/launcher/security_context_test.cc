#include "launcher/security_context.h"

#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "core/trace.h"

namespace {

// Records the error events of every level.
class ErrorSink : public Common::TraceLogic {
public:
    ErrorSink() { Common::RegisterTraceLogic(this); }
    ~ErrorSink() override { Common::UnregisterTraceLogic(this); }
    void Trace(const char*, int32_t, uint16_t, uint16_t, const Common::WChar*) override {}
    void Trace(int32_t, uint16_t, uint16_t, const Common::WChar*) override {}
    void Trace(const char*, int32_t, uint16_t, uint16_t, const Common::WChar*, const _log_field*,
               uint32_t) override {}
    void Trace(int32_t, uint16_t, uint16_t, const Common::WChar*, const _log_field*, uint32_t) override {}
    void TraceError(const char*, int32_t level, const Common::Error& error) override { Add(level, error); }
    void TraceError(int32_t level, const Common::Error& error) override { Add(level, error); }
    bool IgnoresThreshold() const override { return true; }

    std::vector<std::pair<int32_t, uint32_t>> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    void Add(int32_t level, const Common::Error& error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.emplace_back(level, error.GetCode());
    }
    std::mutex m_mutex;
    std::vector<std::pair<int32_t, uint32_t>> m_events;
};

TEST(SecurityContext, WithoutTokenRunsTheScopeAsTheProcessAndChangesNothing) {
    ErrorSink sink;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    {
        Windows::SecurityContext context(nullptr, Windows::kMaximumAllowed);
        EXPECT_EQ(::geteuid(), uid);
        EXPECT_EQ(::getegid(), gid);
    }
    EXPECT_EQ(::geteuid(), uid);
    EXPECT_EQ(::getegid(), gid);
    EXPECT_TRUE(sink.Events().empty());
}

TEST(SecurityContext, ATokenCannotBeImpersonatedAndTheFailureIsTracedAtLevelOne) {
    ErrorSink sink;
    int token = 0;
    try {
        Windows::SecurityContext context(&token, Windows::kMaximumAllowed);
        ADD_FAILURE() << "the guard was made";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), Windows::kSecurityContextImpersonateFailed);
        EXPECT_EQ(error.GetReason().GetCode(), 0x4000Eu);
        EXPECT_EQ(error.GetReason().GetText(), u"The operation is not supported.");
    }
    const auto events = sink.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 1);
    EXPECT_EQ(events[0].second, Windows::kSecurityContextImpersonateFailed);
    EXPECT_EQ(::geteuid(), ::getuid());
}

} // namespace
