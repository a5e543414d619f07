// Storage calls and the process's stop: every call hands the stop's descriptor to the runtime
// context it runs in (the libraries end it when the descriptor becomes readable); the run's
// clean-up (closing a file, calls inside Vessa3::CleanupCalls) hands none, so it goes on after a
// stop.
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

} // namespace
