// Storage calls and the process's stop: every call hands the stop's descriptor to the runtime
// context it runs in (the libraries end it when the descriptor becomes readable); the run's
// clean-up (closing a file, calls inside Vessa3::CleanupCalls) hands none, so it goes on after a
// stop. A caller's bound (Vessa3::CallDeadline) reaches the calls the same way.
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#include "core/thread/stop_request.h"
#include "storage/environment.h"
#include "storage/file.h"
#include "support/root_fixture.h"

namespace {

using StorageFake::Failure;

class StorageStop : public StorageFake::RootFixture {
protected:
    void SetUp() override {
        RootFixture::SetUp();
        stop = Common::StopRequestDescriptor();
        ASSERT_GE(stop, 0);
    }
    int stop = -1;
};

TEST_F(StorageStop, EveryCallWatchesTheStopAndTheCleanUpDoesNot) {
    fake.AddFile("/f", "0123");
    fake.AddFile("/g");
    fake.AddFile("/h");
    std::unique_ptr<rio_file> file(root->OpenIO(u"f", false)); // opened, then locked
    ASSERT_NE(file, nullptr) << Common::FormatErrorUtf8(root->LastError());
    uint64_t written = 0;
    file->Write("ab", 2, written);
    ASSERT_EQ(written, 2u);
    {
        const Vessa3::CleanupCalls outer;
        { const Vessa3::CleanupCalls inner; }
        // Still clean-up after the inner scope ended.
        root->Remove(u"g");
        // The scope is the thread's: another thread's calls meanwhile watch the stop.
        std::thread other([this] { root->Remove(u"h"); });
        other.join();
    }
    EXPECT_EQ(Vessa3::CallCancelDescriptor(), stop);
    file.reset(); // closing is clean-up wherever it happens
    EXPECT_FALSE(fake.Exists("/g"));
    EXPECT_FALSE(fake.Exists("/h"));
    EXPECT_EQ(fake.CancelDescriptors("open_file"), std::vector<int>{stop});
    EXPECT_EQ(fake.CancelDescriptors("lock"), std::vector<int>{stop});
    EXPECT_EQ(fake.CancelDescriptors("pwrite"), std::vector<int>{stop});
    EXPECT_EQ(fake.CancelDescriptors("unlink_file"), (std::vector<int>{-1, stop}));
    EXPECT_EQ(fake.CancelDescriptors("close"), std::vector<int>{-1});
}

TEST_F(StorageStop, TheCloseAfterARefusedLockIsCleanUp) {
    fake.AddFile("/t", "x");
    fake.Fail("lock", Failure{-18}); // the lock ended by a stop
    EXPECT_EQ(root->OpenIO(u"t", false), nullptr);
    EXPECT_EQ(fake.OpenFiles(), 0);
    EXPECT_EQ(fake.CancelDescriptors("lock"), std::vector<int>{stop});
    EXPECT_EQ(fake.CancelDescriptors("close"), std::vector<int>{-1});
}

// The deadline in the milliseconds the runtime is given.
int64_t Milliseconds(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
}

TEST_F(StorageStop, CallsInsideADeadlineHandItOnAndTheCleanUpDoesNot) {
    fake.AddFile("/f", "0123");
    fake.AddFile("/g");
    std::unique_ptr<rio_file> file(root->OpenIO(u"f", false)); // before any deadline
    ASSERT_NE(file, nullptr) << Common::FormatErrorUtf8(root->LastError());
    const auto now = std::chrono::steady_clock::now();
    const auto outerDeadline = now + std::chrono::seconds(60), innerDeadline = now + std::chrono::seconds(5);
    uint64_t written = 0;
    {
        const Vessa3::CallDeadline outer(outerDeadline);
        file->Write("ab", 2, written);
        {
            const Vessa3::CallDeadline inner(innerDeadline);
            file->Write("cd", 2, written);
            // Clean-up has no deadline, also inside one.
            const Vessa3::CleanupCalls cleanup;
            root->Remove(u"g");
        }
        // The scope is the thread's: another thread's calls meanwhile have none.
        std::thread other([&] { file->Write("ef", 2, written); });
        other.join();
        file->Write("gh", 2, written); // the outer deadline again
    }
    file->Write("ij", 2, written); // none after the scope
    // One that already passed is still a deadline.
    {
        const Vessa3::CallDeadline passed(std::chrono::steady_clock::time_point{});
        file->Write("kl", 2, written);
    }
    file.reset();
    EXPECT_EQ(Vessa3::CallDeadlineMilliseconds(), 0);
    const int64_t outerMs = Milliseconds(outerDeadline), innerMs = Milliseconds(innerDeadline);
    EXPECT_EQ(fake.Deadlines("pwrite"), (std::vector<int64_t>{outerMs, innerMs, 0, outerMs, 0, 1}));
    EXPECT_EQ(fake.Deadlines("open_file"), std::vector<int64_t>{0});
    EXPECT_EQ(fake.Deadlines("unlink_file"), std::vector<int64_t>{0});
    EXPECT_EQ(fake.Deadlines("close"), std::vector<int64_t>{0});
}

} // namespace
