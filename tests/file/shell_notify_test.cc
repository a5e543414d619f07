// Change notification of the shell directories: message numbers, the changed-folder rules, and
// a changed folder delivered to its sink once until acknowledged.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file/dir_notify.h"
#include "file/file_errors.h"
#include "file/item_id_list.h"
#include "file/path_codec.h"
#include "file/shell_dir.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Common::WString;
using ItemIdList::Bytes;

// Only a guard against a hang: every wait ends as soon as what it waits for happens.
constexpr auto kHangGuard = std::chrono::seconds(30);

WString W(const std::string& s) { return NativeToWidePath(s); }

// Polls until no buckets, workers or message numbers remain, because cleanup may still be running
// on other threads when a directory is gone. The state is read before the clock, so even a late
// call looks once more before giving up.
bool WaitForQuiet() {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
        const DirNotificationCounts c = GetDirNotificationCounts();
        if (c.Buckets == 0 && c.Workers == 0 && GetShellNotificationMessages().empty()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class PathSink final : public notification_sink {
public:
    // Runs on a thread other than the test's, so the path is stored under the lock. The
    // acknowledgement is made after the lock is released, so the sink never calls into the
    // directory while holding its own mutex.
    void OnChange(i_dir* changed) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_paths.push_back(changed->GetPath());
        }
        if (m_acknowledge) changed->RearmNotification();
        m_cv.notify_all();
    }
    // Counts calls since the sink was made, not new ones, so a second wait must ask for 2. Calls
    // that arrived before the wait are counted too, and false means the time ran out.
    bool WaitForCalls(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kHangGuard, [&] { return m_paths.size() >= n; });
    }
    // Returns a copy, so the caller can read it while further callbacks add paths.
    std::vector<WString> Paths() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paths;
    }
    // The flag is not guarded by the mutex, so set it before the sink is registered and callbacks
    // can begin.
    void AcknowledgeInCallback() { m_acknowledge = true; }

private:
    // Private, so a sink cannot live on the stack or be deleted directly. It ends through Release.
    ~PathSink() override = default;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<WString> m_paths;
    bool m_acknowledge = false;
};

// Gives back the test's reference instead of deleting the object, which may still be held by
// others.
struct SinkRef {
    void operator()(PathSink* s) const { s->Release(); }
};
using Sink = std::unique_ptr<PathSink, SinkRef>;

TEST(ShellNotify, ChangedFolderRules) {
    Bytes item = ItemIdList::Empty();
    ItemIdList::Append(item, ItemIdList::Computer, u"");
    ItemIdList::Append(item, ItemIdList::Volume, u"/");
    // Copied before the entry "x" is added, so volume is exactly the parent of item.
    const Bytes volume = item;
    ItemIdList::Append(item, ItemIdList::Entry, u"x");
    Bytes computerOnly = ItemIdList::Empty();
    ItemIdList::Append(computerOnly, ItemIdList::Computer, u"");
    struct Row {
        uint32_t event;
        const Bytes* list;
        bool changes;
        Bytes folder;
    };
    // Events where something appears, is renamed or is updated change the folder that holds it, so
    // the last item is cut off. The others name the changed folder itself. The two removals
    // differ: kShellRemoveDir gives the parent, kShellDelete the list as it is. Unknown numbers,
    // and 0, change nothing.
    const Row rows[] = {
        {kShellCreate, &item, true, volume},
        {kShellMakeDir, &item, true, volume},
        {kShellRenameItem, &item, true, volume},
        {kShellRemoveDir, &item, true, volume},
        {kShellUpdateItem, &item, true, volume},
        {kShellRenameFolder, &item, true, volume},
        {kShellDriveAdd, &item, true, volume},
        {kShellDriveAddGui, &item, true, volume},
        {kShellCreate, &computerOnly, true, ItemIdList::Empty()}, // one item: the top
        {kShellDelete, &item, true, item},
        {kShellUpdateDir, &item, true, item},
        {kShellMediaInserted, &item, true, item},
        {kShellMediaRemoved, &item, true, item},
        {kShellDriveRemoved, &item, true, item},
        {0x4000, &item, false, {}},
        {0, &item, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        Bytes folder;
        EXPECT_EQ(ChangedFolder(row.event, *row.list, folder), row.changes);
        // The output is compared only when a change is reported; otherwise its content is left
        // open.
        if (row.changes) {
            EXPECT_EQ(folder, row.folder);
        }
    }
}

class ShellNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Numbers and counts are shared by the whole process, and the tests expect numbers from
        // 1024 on. A registration left by an earlier test would shift them.
        ASSERT_TRUE(WaitForQuiet()) << "an earlier test left registrations behind";
        m_path = file_test::MakeTempFolder("kestrin-shellnotify");
        ASSERT_FALSE(m_path.empty());
        m_top = CreateShellDir();
        ASSERT_TRUE(m_top);
        // Comes last, so descriptors opened while the folder and the top directory were being set
        // up are not counted as left open.
        m_opened.emplace(file_test::NotifierObjects(m_path));
    }
    void TearDown() override { file_test::RemoveTempFolder(m_path); }
    std::unique_ptr<i_dir> Folder(const std::string& name) {
        fs::create_directories(m_path + "/" + name);
        return std::unique_ptr<i_dir>(m_top->OpenDir(W(m_path + "/" + name).c_str()));
    }
    void Touch(const std::string& rel) { std::ofstream(m_path + "/" + rel) << "x"; }

    std::string m_path;
    std::unique_ptr<i_dir> m_top;
    // The notifiers' descriptors opened since SetUp and still open.
    std::vector<std::string> LeftOpen() const { return m_opened->StillOpen(); }
    // Optional because it needs the folder's path, which is known only once SetUp has run.
    std::optional<TestSupport::DescriptorsOpened> m_opened;
};

TEST_F(ShellNotifyTest, MessageNumbersTakeTheLowestGap) {
    auto one = Folder("one");
    auto two = Folder("two");
    auto three = Folder("three");
    Sink a(new PathSink()), b(new PathSink()), c(new PathSink());
    EXPECT_TRUE(one->IsNotificationSupported());
    // Numbers belong to sinks, not to directories. Here a gets 1024 and b gets 1025, and when
    // three later registers with a it shares 1024.
    one->EnableNotification(a.get());
    EXPECT_FALSE(one->HasError());
    two->EnableNotification(b.get());
    EXPECT_EQ(GetShellNotificationMessages(), (std::vector<uint32_t>{1024, 1025}));
    // The same sink again keeps everything.
    one->EnableNotification(a.get());
    EXPECT_FALSE(one->HasError());
    three->EnableNotification(a.get());
    EXPECT_EQ(GetShellNotificationMessages(), (std::vector<uint32_t>{1024, 1025}));
    // The entry of a goes with its last directory; c then takes 1024.
    one->EnableNotification(nullptr);
    EXPECT_EQ(GetShellNotificationMessages(), (std::vector<uint32_t>{1024, 1025}));
    // Destroying a directory ends its registration, as passing null does. It was the last one
    // using a, so 1024 becomes free while b keeps 1025.
    three.reset();
    EXPECT_EQ(GetShellNotificationMessages(), (std::vector<uint32_t>{1025}));
    one->EnableNotification(c.get());
    EXPECT_EQ(GetShellNotificationMessages(), (std::vector<uint32_t>{1024, 1025}));
    // Moving a directory to another sink frees the old entry.
    two->EnableNotification(c.get());
    // c already holds 1024 through one. Moving two to c therefore needs no new number, and 1025
    // goes because b has no directory left.
    EXPECT_EQ(GetShellNotificationMessages(), (std::vector<uint32_t>{1024}));
    // The top has nothing to watch; the computer watches the mount table.
    std::unique_ptr<i_dir> computer(m_top->OpenSpecialDir(file_type::Computer));
    ASSERT_TRUE(computer);
    computer->EnableNotification(b.get());
    EXPECT_FALSE(computer->HasError());
    m_top->EnableNotification(b.get());
    EXPECT_FALSE(m_top->HasError());
    EXPECT_EQ(GetShellNotificationMessages(), (std::vector<uint32_t>{1024, 1025}));

    one.reset();
    two.reset();
    computer.reset();
    // The top belongs to the fixture and outlives the test body, so it is released from its sink
    // by hand, not by reset.
    m_top->EnableNotification(nullptr);
    EXPECT_TRUE(WaitForQuiet());
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
    // Never registered: only the error is cleared.
    auto four = Folder("four");
    four->EnableNotification(nullptr);
    EXPECT_FALSE(four->HasError());
    EXPECT_TRUE(GetShellNotificationMessages().empty());
}

TEST_F(ShellNotifyTest, ARefusedRegistrationKeepsNothing) {
    auto gone = Folder("gone");
    auto kept = Folder("kept");
    Sink sink(new PathSink());
    kept->EnableNotification(sink.get());
    // Removed after it was opened, so the directory object is still valid and only the
    // registration can fail.
    fs::remove(m_path + "/gone");
    gone->EnableNotification(sink.get());
    EXPECT_EQ(gone->TakeError().GetCode(), FileError::NotFound);
    // The sink's entry stays for the registered folder only; no watch is left open.
    EXPECT_EQ(GetShellNotificationMessages(), (std::vector<uint32_t>{1024}));
    EXPECT_EQ(GetDirNotificationCounts().Items, 1u);
    kept.reset();
    // The sink has no other directory now. The failed attempt must also drop any number taken for
    // it, or the wait below would not end in time.
    gone->EnableNotification(sink.get());
    EXPECT_TRUE(gone->HasError());
    EXPECT_TRUE(WaitForQuiet());
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
}

TEST_F(ShellNotifyTest, AChangeReachesItsSinkOnceUntilAcknowledged) {
    auto watched = Folder("watched");
    auto fence = Folder("fence");
    Sink sink(new PathSink()), fenceSink(new PathSink());
    // The fence gives the test a point to wait for. Silence on the watched folder cannot be
    // awaited directly, but once a later change in the fence has arrived, the earlier ones have
    // been served.
    fenceSink->AcknowledgeInCallback();
    watched->EnableNotification(sink.get());
    fence->EnableNotification(fenceSink.get());

    Touch("watched/a");
    ASSERT_TRUE(sink->WaitForCalls(1));
    EXPECT_EQ(sink->Paths()[0], W(m_path + "/watched/"));
    // More changes: the folder waits for its acknowledgement, so nothing is delivered. The fence's
    // change is served after them.
    Touch("watched/b");
    Touch("watched/c");
    Touch("fence/x");
    ASSERT_TRUE(fenceSink->WaitForCalls(1));
    // Still one call, though b and c were created: the folder has not been acknowledged since the
    // change made by a.
    EXPECT_EQ(sink->Paths().size(), 1u);
    EXPECT_EQ(fenceSink->Paths()[0], W(m_path + "/fence/"));

    // Acknowledged by a directory of the same folder and sink: the next change is delivered.
    watched->RearmNotification();
    Touch("watched/d");
    ASSERT_TRUE(sink->WaitForCalls(2));
    // The fence acknowledges in its callback: each change comes through.
    Touch("fence/y");
    ASSERT_TRUE(fenceSink->WaitForCalls(2));
    // The second fence change arrived without any further call for the watched folder, so d was
    // delivered exactly once.
    EXPECT_EQ(sink->Paths().size(), 2u);

    // Both directories must go before the wait, since their registrations would otherwise keep the
    // notifier busy.
    watched.reset();
    fence.reset();
    EXPECT_TRUE(WaitForQuiet());
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
}

} // namespace
