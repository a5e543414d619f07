// A storage root directory over the in-memory stand-in, made as the storage client makes it.
#pragma once

#include <gtest/gtest.h>
#include <memory>

#include "storage/dir.h"
#include "storage/log_bridge.h"
#include "support/fake_storage.h"

namespace StorageFake {

class RootFixture : public ::testing::Test {
protected:
    void SetUp() override {
        client = Storage::Libs().vaultix_client_alloc();
        vs_error error{};
        vs_dir* record = nullptr;
        ASSERT_EQ(Storage::Libs().vs_io_open_vaultix_dir_cl(client, "/", &record, &error), 0);
        root = std::make_unique<Vaultix::File::Dir>(record, client, "fes.example:443", keepAlive);
        fake.ClearLog();
        // The log bridge takes events whatever an earlier test in this process left it in (a
        // stopped bridge drops them).
        DrainLogQueue();
        Vessa3::Detail::GetLogQueue().Restart();
    }
    void TearDown() override {
        root.reset();
        // Every call of the adapter ran inside the runtime context.
        EXPECT_EQ(fake.CallsOutsideContext(), 0);
        Storage::Libs().vaultix_client_put(client);
        EXPECT_EQ(fake.OpenFiles(), 0);
        EXPECT_EQ(fake.LiveDirRecords(), 0);
        EXPECT_EQ(fake.LiveFinds(), 0);
        EXPECT_EQ(fake.Calls("nested_move_to"), 0);
        EXPECT_TRUE(fake.bugTexts.empty());
        // Events queued on the log bridge by these tests are not kept for the next one.
        DrainLogQueue();
    }

    static void DrainLogQueue() {
        while (!Vessa3::Detail::GetLogQueue().Pop(Jarvel::Concurrency::kPopNoWait).none) {
        }
    }

    // The oldest event on the log bridge (none when it holds nothing).
    static Vessa3::Detail::LogQueue::PopResult TakeLogEvent() {
        return Vessa3::Detail::GetLogQueue().Pop(Jarvel::Concurrency::kPopFront |
                                                 Jarvel::Concurrency::kPopNoWait);
    }

    // The last error's codes, head first.
    static std::vector<uint32_t> Codes(const Common::Error& error) {
        std::vector<uint32_t> codes;
        for (const Common::ErrorInfo* info = error.GetInfo(); info != nullptr; info = info->Reason)
            codes.push_back(info->Code);
        return codes;
    }

    FakeStorage fake;
    std::shared_ptr<const void> keepAlive = std::make_shared<int>(1);
    vaultix_client* client = nullptr;
    std::unique_ptr<Vaultix::File::Dir> root;
};

} // namespace StorageFake
