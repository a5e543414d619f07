// Threads, thread tokens and SID texts.
#include <atomic>
#include <gtest/gtest.h>

#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "core/thread/common_thread.h"
#include "core/thread/thread_token.h"
#include "platform/last_error.h"
#include "runtime_assert_capture.h"
#include "support/threads.h"

namespace {

// Exercises thread start, exit codes, waits, priorities and deletion, then the token calls and the
// conversion between SIDs and text. Most thread tests share one handshake: the started function
// signals that it has entered and blocks on a second event, so the test can inspect a thread known
// to be running before letting it go. Those events live in the test's own objects, so the release
// has to come before the objects die. The token and SID tests start no thread of their own and
// check return values together with the last-error code.
constexpr uint32_t kLongWait = 30000;

struct Gate {
    Common::Event Entered;
    Common::Event Release;
    std::atomic<uint64_t> SeenId{0};
};

uint32_t GatedFunction(void* p) {
    auto* gate = static_cast<Gate*>(p);
    // Stored before Entered is set, so a test that has waited for Entered reads the real id and
    // not the initial 0.
    gate->SeenId.store(Common::GetCurrentThreadId());
    gate->Entered.Set();
    // This wait has no time limit, so a test must set Release before it waits for the thread to
    // end.
    gate->Release.Wait();
    return 42;
}

TEST(ThreadBasics, ExitCodeAndIdAcrossTheRun) {
    Gate gate;
    Common::Thread thread(GatedFunction, &gate);
    ASSERT_TRUE(gate.Entered.WaitFor(kLongWait));
    // The function is certainly blocked on Release here, so the result does not depend on timing.
    EXPECT_EQ(thread.GetExitCode(), Common::kThreadStillRunning);
    EXPECT_FALSE(thread.WaitFor(0));
    EXPECT_EQ(thread.GetId(), gate.SeenId.load());
    EXPECT_NE(thread.GetId(), Common::GetCurrentThreadId());
    gate.Release.Set();
    ASSERT_TRUE(thread.WaitFor(kLongWait));
    EXPECT_EQ(thread.GetExitCode(), 42u);
    EXPECT_TRUE(thread.WaitFor(0));
    thread.Wait(); // returns at once after the end
}

// A thread whose exit (a thread-local object's destructor, after its function has returned)
// holds on until the test has looked, or a moment has passed.
struct ExitWork {
    Common::Event Looked;
    std::atomic<uint64_t> Id{0};
    std::atomic<bool> Done{false};
};

struct ExitWorkHolder {
    ExitWork* Work;
    ~ExitWorkHolder() {
        // In a passing run Looked is not set in time: the test sets it only after its wait has
        // returned, and that wait lasts until this destructor is done. The 100 ms limit ends the
        // hold; without it the two would block each other.
        Work->Looked.WaitFor(100);
        Work->Done.store(true);
    }
};

uint32_t FunctionWithExitWork(void* p) {
    auto* work = static_cast<ExitWork*>(p);
    // Constructed when this thread reaches the line and destroyed at the thread's exit, after the
    // return of 5. That puts the holder's work between the function's end and the thread's end.
    thread_local ExitWorkHolder holder{work};
    work->Id.store(Common::GetCurrentThreadId());
    return 5;
}

TEST(ThreadBasics, AWaitReturnsOnceTheThreadHasEnded) {
    // Not only its function: a thread waited for runs nothing more (at the process's exit, say).
    for (const bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "WaitFor" : "Wait");
        ExitWork work;
        Common::Thread thread(FunctionWithExitWork, &work);
        if (timed)
            ASSERT_TRUE(thread.WaitFor(kLongWait));
        else
            thread.Wait();
        // A wait that came back when the function returned would find Done still false, because
        // the destructor holds on for up to 100 ms.
        EXPECT_TRUE(work.Done.load());
        // Done is set while the thread is still exiting, so the thread's own end is checked
        // separately, by its id.
        EXPECT_FALSE(TestSupport::ThreadRuns(static_cast<pid_t>(work.Id.load())));
        EXPECT_EQ(thread.GetExitCode(), 5u);
        // Matters only if the wait came back too early: it then frees the destructor from the rest
        // of its hold.
        work.Looked.Set();
        EXPECT_TRUE(thread.WaitFor(0)); // a later wait finds it joined
        thread.Wait();
    }
}

TEST(ThreadBasics, DeletingTheObjectLeavesTheThreadRunning) {
    auto gate = std::make_unique<Gate>();
    std::atomic<bool> finished{false};
    struct Args {
        Gate* G;
        std::atomic<bool>* Finished;
    } args{gate.get(), &finished};
    auto thread = std::make_unique<Common::Thread>(
        [](void* p) -> uint32_t {
            auto* a = static_cast<Args*>(p);
            a->G->Entered.Set();
            a->G->Release.Wait();
            a->Finished->store(true);
            return 0;
        },
        &args);
    ASSERT_TRUE(gate->Entered.WaitFor(kLongWait));
    // Release is still unset, so a reset that waited for the thread would hang here.
    thread.reset(); // neither stops nor waits
    EXPECT_FALSE(finished.load());
    gate->Release.Set();
    // With the thread object gone there is nothing to wait on, so the flag is polled, for at most
    // 10000 sleeps of 1 ms.
    for (int spin = 0; spin < 10000 && !finished.load(); ++spin) Common::Sleep(1);
    EXPECT_TRUE(finished.load());
    Common::Sleep(10); // let the thread leave the gate before it is freed
}

TEST(ThreadBasics, PriorityLevels) {
    Gate gate;
    Common::Thread thread(GatedFunction, &gate);
    ASSERT_TRUE(gate.Entered.WaitFor(kLongWait));
    // Lowering a priority never needs privilege; raising it again may.
    thread.SetPriority(Common::kPriorityIdle);
    EXPECT_EQ(thread.GetPriority(), Common::kPriorityIdle);
    thread.SetPriority(Common::kPriorityBelowNormal);
    // Going from idle to below normal is already a raise. Where the system refuses it, the checks
    // that raise the level further are skipped.
    if (thread.GetPriority() == Common::kPriorityBelowNormal) {
        thread.SetPriority(7); // any other level is normal
        EXPECT_EQ(thread.GetPriority(), Common::kPriorityNormal);
        thread.SetPriority(Common::kPriorityNormal);
        EXPECT_EQ(thread.GetPriority(), Common::kPriorityNormal);
    }
    gate.Release.Set();
    ASSERT_TRUE(thread.WaitFor(kLongWait));
}

TEST(ThreadBasics, TerminateIsReportedAndDoesNothing) {
    RuntimeTest::AssertCapture asserts;
    Gate gate;
    Common::Thread thread(GatedFunction, &gate);
    ASSERT_TRUE(gate.Entered.WaitFor(kLongWait));
    thread.Terminate();
    // Matched by the assertion's text, so rewording that assertion means changing this line too.
    EXPECT_TRUE(asserts.Saw("!\"Terminate is not supported\""));
    EXPECT_FALSE(thread.WaitFor(0));
    gate.Release.Set();
    ASSERT_TRUE(thread.WaitFor(kLongWait));
    // The function's own return value shows that it ran on to its normal end despite Terminate.
    EXPECT_EQ(thread.GetExitCode(), 42u);
}

TEST(ThreadBasics, NullFunctionIsReportedAndNothingRuns) {
    RuntimeTest::AssertCapture asserts;
    Common::Thread thread(nullptr, nullptr);
    EXPECT_TRUE(asserts.Saw("Func"));
    ASSERT_TRUE(thread.WaitFor(kLongWait));
    // The wait above succeeds, yet the code stays at kThreadStillRunning because no function
    // returned one. That code alone therefore does not prove that a thread is running.
    EXPECT_EQ(thread.GetExitCode(), Common::kThreadStillRunning);
}

// ---- Tokens ----

TEST(ThreadToken, NoTokenOnThisPlatform) {
    Common::ThreadToken token;
    EXPECT_FALSE(token.HasToken());
    // Impersonate and Revert count as successful even though there is no token to act on.
    EXPECT_TRUE(token.Impersonate());
    EXPECT_TRUE(token.Revert());
    { Common::ImpersonationRemover remover; } // nothing to drop, nothing to restore

    Platform::SetLastError(0);
    EXPECT_EQ(Windows::OpenEffectiveToken(Windows::kTokenQuery, true), Windows::kInvalidToken);
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorNoToken);
    EXPECT_EQ(Windows::GetTokenInformationBuffer(1), nullptr);
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorNoToken);
}

TEST(ThreadToken, PrivilegeQueriesAndChangesFailWithoutToken) {
    struct Case {
        const char* privilege;
        uint32_t error;
    };
    // The name is judged before the token. A known name, in either letter case, gets as far as the
    // missing token, while an unknown or null name gives 1313 although the token is invalid there
    // too.
    const Case cases[] = {{"SeBackupPrivilege", Platform::kErrorNoToken},
                          {"sebackupprivilege", Platform::kErrorNoToken},
                          {"SeNoSuchThing", 1313},
                          {nullptr, 1313}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.privilege ? c.privilege : "(null)");
        // Starts as true so that the false expected below must have been written by the call.
        bool listRead = true;
        Platform::SetLastError(0);
        EXPECT_FALSE(Windows::IsPrivilegeInToken(c.privilege, Windows::kInvalidToken, &listRead));
        EXPECT_FALSE(listRead);
        EXPECT_EQ(Platform::GetLastError(), c.error);
        // Cleared again because the query above has already left the same error code behind.
        Platform::SetLastError(0);
        EXPECT_FALSE(Windows::SetTokenPrivilege(c.privilege, Windows::kInvalidToken, true));
        EXPECT_EQ(Platform::GetLastError(), c.error);
    }
    // A token handle that this platform never handed out.
    EXPECT_FALSE(Windows::SetTokenPrivilege("SeRestorePrivilege", 12345, false));
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidHandle);
}

// ---- SIDs ----

Common::WString SidText(const Windows::Sid& sid) {
    Common::WChar buffer[Windows::kMaxSidTextLength];
    EXPECT_TRUE(Windows::SidToString(buffer, Windows::kMaxSidTextLength, &sid));
    return buffer;
}

TEST(ThreadSid, TextRoundTrips) {
    struct Case {
        const char16_t* text;
        const char16_t* canonical; // null: no SID
    };
    // An authority that fits 32 bits is printed in decimal, a larger one in lower-case
    // hexadecimal. Prefixes work as in C, so 010-017 reads as 8 and 15. The largest authority,
    // 281474976710655, is 2^48 - 1, and one more is refused.
    const Case cases[] = {
        {u"S-1-5-18", u"S-1-5-18"},
        {u"S-1-5-32-544", u"S-1-5-32-544"},
        {u"S-1-5-21-1004336348-1177238915-682003330-512", u"S-1-5-21-1004336348-1177238915-682003330-512"},
        {u"S-1-1-0", u"S-1-1-0"},
        {u"S-1-5", u"S-1-5"},
        {u"S-1-0x5-0x12", u"S-1-5-18"},                     // hexadecimal numbers are read
        {u"S-1-0x123456789ABC-7", u"S-1-0x123456789abc-7"}, // top authority bytes: hexadecimal form
        {u"S-1-4294967295-1", u"S-1-4294967295-1"},
        {u"S-1-5-1-2-3-4-5-6-7-8", u"S-1-5-1-2-3-4-5-6-7-8"}, // eight sub-authorities, the most
        {u"S-1-010-017", u"S-1-8-15"},                        // octal numbers are read
        {u"S-1-281474976710655-4294967295", u"S-1-0xffffffffffff-4294967295"}, // the largest numbers
        {u"S-1-5-1-2-3-4-5-6-7-8-9", nullptr}, // a ninth sub-authority is refused, never cut off
        {u"S-2-5-18", nullptr},                // revision other than 1
        {u"S-1", nullptr},                     // fewer than two numbers
        {u"X-1-5-18", nullptr},
        {u"", nullptr},
        {u"S-1-5-x", nullptr}, // anything after the numbers
        {u"S-1-5-18x", nullptr},
        {u"S-1-5-", nullptr}, // an empty number
        {u"S-1--5", nullptr},
        {u"S-1-5--18", nullptr},
        {u"S-1-5-4294967296", nullptr}, // a sub-authority past 32 bits
        {u"S-1-5-0x100000000", nullptr},
        {u"S-1-281474976710656-1", nullptr}, // an authority past 48 bits
        {u"S-1-5-+18", nullptr},             // a sign
        {u"S-1-5- 18", nullptr},             // a blank
        {u"S-1-5-018", nullptr},             // a digit that is not octal
        {u"S-1-5-0x", nullptr},
        {u"s-1-5-18", nullptr},
        {u"S-1-5-18\u00e9", nullptr}, // a character that is not ASCII
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        const auto sid = Windows::StringToSid(c.text);
        if (!c.canonical) {
            EXPECT_EQ(sid, nullptr);
            EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidParameter);
            continue;
        }
        ASSERT_NE(sid, nullptr);
        EXPECT_EQ(SidText(*sid), c.canonical);
        // Reading the printed text back must give an equal SID even where the input was spelled
        // differently: S-1-0x5-0x12 prints as S-1-5-18, which reads as the same SID.
        const auto again = Windows::StringToSid(SidText(*sid).c_str());
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(*again == *sid);
    }
}

TEST(ThreadSid, LocalSystemFieldsAndBadArguments) {
    const auto system = Windows::StringToSid(u"S-1-5-18");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->SubAuthorityCount, 1);
    // The authority is held in six bytes, most significant first, so a small value such as 5 sits
    // in the last one.
    EXPECT_EQ(system->IdentifierAuthority[5], 5);
    EXPECT_EQ(system->SubAuthority[0], 18u);

    Common::WChar small[8];
    EXPECT_FALSE(Windows::SidToString(small, 8, system.get())); // "S-1-5-18" needs 9
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInsufficientBuffer);
    // Eight characters and the terminator: the smallest size that works, which together with the
    // refused 8 above pins the limit from both sides.
    Common::WChar exact[9];
    EXPECT_TRUE(Windows::SidToString(exact, 9, system.get()));
    EXPECT_FALSE(Windows::SidToString(nullptr, 9, system.get()));
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidParameter);
    Windows::Sid invalid;
    invalid.Revision = 2;
    EXPECT_FALSE(Windows::SidToString(exact, 9, &invalid));
    EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidParameter);

    Windows::Sid longest;
    longest.SubAuthorityCount = Windows::Sid::kMaxSubAuthorities;
    // A set top byte forces the hexadecimal form with all twelve digits, 0xff0000000000, which is
    // longer than any decimal authority.
    longest.IdentifierAuthority[0] = 0xFF;
    // Each sub-authority becomes 4294967295, ten digits. With eight of them the text takes 4 + 14
    // + 8 * 11 = 106 characters and a terminator, which kMaxSidTextLength has to hold.
    for (auto& sub : longest.SubAuthority) sub = 0xFFFFFFFFu;
    Common::WChar buffer[Windows::kMaxSidTextLength];
    EXPECT_TRUE(Windows::SidToString(buffer, Windows::kMaxSidTextLength, &longest));
}

} // namespace
