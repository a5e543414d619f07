/*
 * Checks both outcomes of building a Windows::SecurityContext: a null token gives a guard that
 * leaves the effective user and group as they were, inside its scope and after it, while a
 * non-null token makes the constructor throw.
 */
#include "launcher/security_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/error.h"
#include "error_events.h"

namespace {

TEST(SecurityContext, WithoutTokenRunsTheScopeAsTheProcessAndChangesNothing) {
    LauncherTest::ErrorEvents sink;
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
    // Made before the guard, so that it is listening when the constructor fails.
    LauncherTest::ErrorEvents sink;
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
    // ASSERT rather than EXPECT: events[0] below may be read only when there is an event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 1);
    EXPECT_EQ(events[0].second.GetCode(), Windows::kSecurityContextImpersonateFailed);
    EXPECT_EQ(::geteuid(), ::getuid());
}

} // namespace
