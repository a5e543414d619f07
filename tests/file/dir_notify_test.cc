// The change notifier: cookies and buckets, one callback per change, re-arming, dropping and
// replacing from inside callbacks, and the tear-down that closes every descriptor.
//
// These suites also run under ThreadSanitizer in scripts/test (build-tsan/); by hand:
//   cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=thread
//         -DKESTRIN_BUILD_BENCHMARKS=OFF   (one line)
//   ninja -C build-tsan -j3 file_tests
//   build-tsan/tests/file/file_tests --gtest_filter='DirNotify*:ShellNotify*'
#include "file/dir_notify.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file/file_errors.h"
#include "file/local_dir.h"
#include "file/path_codec.h"
#include "platform/change_watch.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Common::WString;

// Only a guard against a hang: every wait below ends as soon as what it waits for happens.
constexpr auto kHangGuard = std::chrono::seconds(30);

WString W(const std::string& s) { return NativeToWidePath(s); }

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

uint32_t CookieOf(i_dir* dir) {
    auto* registrant = dynamic_cast<notification_registrant*>(dir);
    return registrant ? registrant->GetNotificationCookie() : 0;
}

// Waits until the notifier holds nothing (a worker ends its bookkeeping after a callback).
bool WaitForEmptyNotifier() {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
        const DirNotificationCounts c = GetDirNotificationCounts();
        if (c.Buckets == 0 && c.Items == 0 && c.Workers == 0) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Records every callback: the path and cookie of the directory given, then runs `action`.
class RecordingSink final : public notification_sink {
public:
    explicit RecordingSink(std::atomic<int>* destroyed = nullptr) : m_destroyed(destroyed) {}

    void OnChange(i_dir* changed) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const Common::WChar* path = changed->GetPath();
            m_paths.push_back(path ? WString(path) : WString());
            m_cookies.push_back(CookieOf(changed));
        }
        if (action) action(changed);
        m_cv.notify_all();
    }

    bool WaitForCalls(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kHangGuard, [&] { return m_paths.size() >= n; });
    }
    size_t Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paths.size();
    }
    WString Path(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paths.at(i);
    }
    uint32_t Cookie(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cookies.at(i);
    }

    // Runs on the worker, after the call is recorded.
    std::function<void(i_dir*)> action;

private:
    ~RecordingSink() override {
        if (m_destroyed) ++*m_destroyed;
    }

    std::atomic<int>* m_destroyed;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<WString> m_paths;
    std::vector<uint32_t> m_cookies;
};

struct SinkRef {
    void operator()(RecordingSink* s) const { s->Release(); }
};
using Sink = std::unique_ptr<RecordingSink, SinkRef>;

class DirNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WaitForEmptyNotifier()) << "an earlier test left registrations behind";
        m_path = file_test::MakeTempFolder("kestrin-notify");
        ASSERT_FALSE(m_path.empty());
        m_root = CreateRootDir();
        ASSERT_TRUE(m_root);
        m_opened.emplace(file_test::NotifierObjects(m_path));
    }
    void TearDown() override { file_test::RemoveTempFolder(m_path); }

    // A directory object for a new subfolder `name` of the test folder.
    std::unique_ptr<rio_dir> Folder(const std::string& name) {
        fs::create_directory(m_path + "/" + name);
        return std::unique_ptr<rio_dir>(m_root->OpenDir(W(m_path + "/" + name).c_str()));
    }
    void Touch(const std::string& rel) { std::ofstream(m_path + "/" + rel) << "x"; }

    std::string m_path;
    std::unique_ptr<rio_dir> m_root;
    // The notifiers' descriptors opened since SetUp and still open.
    std::vector<std::string> LeftOpen() const { return m_opened->StillOpen(); }
    std::optional<TestSupport::DescriptorsOpened> m_opened;
};

// Registers `dir` with an eventfd as its change handle: the test fires it by writing to it.
struct EventRegistration {
    int fd = -1;
    uint32_t cookie = 0;
};
EventRegistration RegisterEvent(i_dir* dir, notification_sink* sink) {
    EventRegistration r;
    r.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    r.cookie = RegisterDirNotification(0, r.fd, dynamic_cast<notification_registrant*>(dir), sink);
    return r;
}
void Fire(int fd) {
    const uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}
void Drop(uint32_t cookie) { EXPECT_EQ(RegisterDirNotification(cookie, -1, nullptr, nullptr), 0u); }

TEST_F(DirNotifyTest, CookiesFillBucketsOfSixtyThreeAndStartAgainAfterTheLastDrop) {
    auto dir = Folder("d");
    Sink sink(new RecordingSink());
    std::vector<EventRegistration> regs;
    for (uint32_t i = 0; i < 63; ++i) regs.push_back(RegisterEvent(dir.get(), sink.get()));
    EXPECT_EQ(regs.front().cookie, 1u);
    EXPECT_EQ(regs.back().cookie, 63u);
    DirNotificationCounts c = GetDirNotificationCounts();
    EXPECT_EQ(c.Buckets, 1u);
    EXPECT_EQ(c.Workers, 1u);
    EXPECT_EQ(c.Items, 63u);

    // Past the bound: the 64th opens a second bucket with its own worker.
    regs.push_back(RegisterEvent(dir.get(), sink.get()));
    EXPECT_EQ(regs.back().cookie, 64u);
    c = GetDirNotificationCounts();
    EXPECT_EQ(c.Buckets, 2u);
    EXPECT_EQ(c.Workers, 2u);

    // A freed place is taken again before anything new; buckets stay while any item is in use.
    Drop(regs[5].cookie);
    EXPECT_FALSE(IsOpen(regs[5].fd));
    regs[5] = RegisterEvent(dir.get(), sink.get());
    EXPECT_EQ(regs[5].cookie, 6u);
    for (const EventRegistration& r : regs) {
        if (r.cookie != 1) Drop(r.cookie);
    }
    c = GetDirNotificationCounts();
    EXPECT_EQ(c.Buckets, 2u);
    EXPECT_EQ(c.Items, 1u);

    // The last one takes every bucket and worker with it, and closes every descriptor.
    Drop(1);
    c = GetDirNotificationCounts();
    EXPECT_EQ(c.Buckets, 0u);
    EXPECT_EQ(c.Workers, 0u);
    EXPECT_EQ(c.Items, 0u);
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});

    const EventRegistration again = RegisterEvent(dir.get(), sink.get());
    EXPECT_EQ(again.cookie, 1u);
    Drop(again.cookie);
    EXPECT_EQ(sink->Calls(), 0u);
}

TEST_F(DirNotifyTest, RefusedRegistrationsCloseTheHandleAndChangeNothing) {
    auto dir = Folder("d");
    Sink sink(new RecordingSink());
    auto* registrant = dynamic_cast<notification_registrant*>(dir.get());
    ASSERT_NE(registrant, nullptr);
    struct Row {
        const char* what;
        uint32_t cookie;
        notification_registrant* dir;
        notification_sink* sink;
    };
    const Row rows[] = {
        {"no directory", 0, nullptr, sink.get()},
        {"no sink", 0, registrant, nullptr},
        {"unknown cookie", 7, registrant, sink.get()},
        {"unknown cookie, nothing else", 7, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        EXPECT_EQ(RegisterDirNotification(row.cookie, fd, row.dir, row.sink), 0u);
        EXPECT_FALSE(IsOpen(fd));
        EXPECT_EQ(GetDirNotificationCounts().Items, 0u);
    }
    // A known cookie given with a new handle is a drop: the registration goes, the handle too.
    const EventRegistration r = RegisterEvent(dir.get(), sink.get());
    const int extra = ::eventfd(0, EFD_CLOEXEC);
    EXPECT_EQ(RegisterDirNotification(r.cookie, extra, registrant, sink.get()), 0u);
    EXPECT_FALSE(IsOpen(extra));
    EXPECT_FALSE(IsOpen(r.fd));
    EXPECT_EQ(GetDirNotificationCounts().Buckets, 0u);
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
    // Re-arming what is not registered does nothing.
    RearmDirNotification(0);
    RearmDirNotification(r.cookie);
    EXPECT_EQ(GetDirNotificationCounts().Buckets, 0u);
}

TEST_F(DirNotifyTest, OneChangeGivesOneCallbackThenQuietUntilRearmed) {
    auto watched = Folder("watched");
    auto fence = Folder("fence");
    Sink sink(new RecordingSink());
    Sink fenceSink(new RecordingSink());
    ASSERT_TRUE(watched->IsNotificationSupported());
    watched->EnableNotification(sink.get());
    ASSERT_FALSE(watched->HasError());
    const uint32_t cookie = CookieOf(watched.get());
    EXPECT_EQ(cookie, 1u);

    Touch("watched/a");
    ASSERT_TRUE(sink->WaitForCalls(1));
    EXPECT_EQ(sink->Path(0), W(m_path + "/watched/"));
    EXPECT_EQ(sink->Cookie(0), cookie);

    // Quiet: more changes give nothing. The fence is served by the same worker after them.
    Touch("watched/b");
    fs::remove(m_path + "/watched/a");
    fence->EnableNotification(fenceSink.get());
    ASSERT_FALSE(fence->HasError());
    Touch("fence/x");
    ASSERT_TRUE(fenceSink->WaitForCalls(1));
    EXPECT_EQ(sink->Calls(), 1u);

    // The changes made while quiet fire at once on re-arm, as one callback.
    watched->RearmNotification();
    ASSERT_TRUE(sink->WaitForCalls(2));
    fence->RearmNotification();
    Touch("fence/y");
    ASSERT_TRUE(fenceSink->WaitForCalls(2));
    EXPECT_EQ(sink->Calls(), 2u);

    // A callback's directory holds its registration until the callback has returned.
    watched.reset(); // drops its registration
    fence->EnableNotification(nullptr);
    EXPECT_FALSE(fence->HasError());
    EXPECT_EQ(CookieOf(fence.get()), 0u);
    EXPECT_TRUE(WaitForEmptyNotifier());
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
}

// The watch instances of the process (inotify descriptors).
size_t WatchInstances() {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify";
    }
    return n;
}

// Watched folders share one watch instance per worker: 200 of them take four, far below the
// usual limit of 128 instances per user, and a change in any of them reaches its sink.
TEST_F(DirNotifyTest, TwoHundredFoldersShareOneWatchInstancePerWorker) {
    const size_t instances = WatchInstances();
    Sink sink(new RecordingSink());
    std::vector<std::unique_ptr<rio_dir>> folders;
    for (int i = 0; i < 200; ++i) {
        folders.push_back(Folder("f" + std::to_string(i)));
        ASSERT_TRUE(folders.back());
        folders.back()->EnableNotification(sink.get());
        ASSERT_TRUE(folders.back()->TakeError().IsSuccess()) << i;
    }
    const DirNotificationCounts c = GetDirNotificationCounts();
    EXPECT_EQ(c.Buckets, 4u);
    EXPECT_EQ(WatchInstances(), instances + 4);

    Touch("f199/x");
    ASSERT_TRUE(sink->WaitForCalls(1));
    EXPECT_EQ(sink->Path(0), W(m_path + "/f199/"));
    Touch("f0/x");
    ASSERT_TRUE(sink->WaitForCalls(2));
    EXPECT_EQ(sink->Path(1), W(m_path + "/f0/"));

    folders.clear();
    EXPECT_TRUE(WaitForEmptyNotifier());
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
}

// Two registrations of one folder in one worker share its watch: both hear a change, and the
// one left still hears the next after the other is dropped.
TEST_F(DirNotifyTest, RegistrationsOfOneFolderShareItsWatch) {
    auto first = Folder("same");
    std::unique_ptr<rio_dir> second(m_root->OpenDir(W(m_path + "/same").c_str()));
    ASSERT_TRUE(second);
    Sink firstSink(new RecordingSink()), secondSink(new RecordingSink());
    first->EnableNotification(firstSink.get());
    second->EnableNotification(secondSink.get());
    ASSERT_FALSE(first->HasError() || second->HasError());
    Touch("same/a");
    ASSERT_TRUE(firstSink->WaitForCalls(1));
    ASSERT_TRUE(secondSink->WaitForCalls(1));
    first.reset();
    second->RearmNotification();
    Touch("same/b");
    ASSERT_TRUE(secondSink->WaitForCalls(2));
    EXPECT_EQ(firstSink->Calls(), 1u);
    second.reset();
    EXPECT_TRUE(WaitForEmptyNotifier());
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
}

// A mount-table change and another change ready for the same wait are both handed over. The
// mount-table watch reports its change to one wait only, so serving only the first ready item
// lost it. The worker is held in a third item's callback while both changes are made.
TEST_F(DirNotifyTest, MountChangeAndAnotherChangeAtTheSameMoment) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    // A mount namespace of this process's own, so the mount below is seen nowhere else.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here";
    const std::string point = m_path + "/point";
    ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
    auto dir = Folder("d");
    auto* registrant = dynamic_cast<notification_registrant*>(dir.get());
    Sink eventSink(new RecordingSink()), mountSink(new RecordingSink()), gateSink(new RecordingSink());
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool entered = false, open = false;
    gateSink->action = [&](i_dir*) {
        std::unique_lock<std::mutex> lock(gateMutex);
        entered = true;
        gateCv.notify_all();
        gateCv.wait_for(lock, kHangGuard, [&] { return open; });
    };
    const EventRegistration event = RegisterEvent(dir.get(), eventSink.get());
    const uint32_t mount =
        RegisterDirNotification(0, Platform::OpenMountChangeWatch(), registrant, mountSink.get());
    const EventRegistration gate = RegisterEvent(dir.get(), gateSink.get());
    ASSERT_TRUE(event.cookie != 0 && mount != 0 && gate.cookie != 0);

    Fire(gate.fd);
    bool held = false;
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        held = gateCv.wait_for(lock, kHangGuard, [&] { return entered; });
    }
    Fire(event.fd);
    const bool mounted = ::mount("none", point.c_str(), "tmpfs", 0, "size=64k") == 0;
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateCv.notify_all();
    EXPECT_TRUE(held);
    EXPECT_TRUE(mounted) << errno;
    EXPECT_TRUE(eventSink->WaitForCalls(1));
    EXPECT_TRUE(mountSink->WaitForCalls(1));
    EXPECT_EQ(::umount(point.c_str()), 0);
    Drop(event.cookie);
    Drop(mount);
    Drop(gate.cookie);
    EXPECT_TRUE(WaitForEmptyNotifier());
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
}

TEST_F(DirNotifyTest, RearmFromInsideTheCallback) {
    auto watched = Folder("watched");
    Sink sink(new RecordingSink());
    sink->action = [](i_dir* changed) { changed->RearmNotification(); };
    watched->EnableNotification(sink.get());
    Touch("watched/a");
    ASSERT_TRUE(sink->WaitForCalls(1));
    Touch("watched/b");
    ASSERT_TRUE(sink->WaitForCalls(2));
    watched.reset();
    EXPECT_TRUE(WaitForEmptyNotifier());
}

TEST_F(DirNotifyTest, ReplacingTheSinkKeepsTheCookieAndReleasesTheOldSink) {
    auto watched = Folder("watched");
    std::atomic<int> destroyed{0};
    auto* first = new RecordingSink(&destroyed);
    Sink second(new RecordingSink());
    watched->EnableNotification(first);
    const uint32_t cookie = CookieOf(watched.get());
    first->Release(); // the notifier holds the only reference now
    EXPECT_EQ(destroyed.load(), 0);

    watched->EnableNotification(second.get());
    EXPECT_FALSE(watched->HasError());
    EXPECT_EQ(CookieOf(watched.get()), cookie);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(GetDirNotificationCounts().Items, 1u);

    Touch("watched/a");
    ASSERT_TRUE(second->WaitForCalls(1));
    EXPECT_EQ(second->Cookie(0), cookie);
    watched.reset();
    EXPECT_TRUE(WaitForEmptyNotifier());
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
}

TEST_F(DirNotifyTest, ReplacingThroughTheCallbackDirectoryOutlivesIt) {
    auto watched = Folder("watched");
    Sink first(new RecordingSink());
    Sink second(new RecordingSink());
    RecordingSink* next = second.get();
    first->action = [next](i_dir* changed) {
        changed->EnableNotification(next);
        changed->RearmNotification();
    };
    watched->EnableNotification(first.get());
    Touch("watched/a");
    ASSERT_TRUE(first->WaitForCalls(1));
    // The callback's directory is gone by now; the registration must not point at it.
    Touch("watched/b");
    ASSERT_TRUE(second->WaitForCalls(1));
    EXPECT_EQ(second->Path(0), W(m_path + "/watched/"));
    EXPECT_EQ(first->Calls(), 1u);
    watched.reset();
    EXPECT_TRUE(WaitForEmptyNotifier());
}

TEST_F(DirNotifyTest, DroppingFromInsideTheCallback) {
    // The callback deletes the registering directory (its owner handed it over): the item lives
    // on, handle closed, until the callback's directory is deleted; then everything goes.
    {
        auto* watched = Folder("by_owner").release();
        Sink sink(new RecordingSink());
        std::atomic<bool> inUseDuring{false};
        std::atomic<rio_dir*> handedOver{nullptr};
        sink->action = [&](i_dir* changed) {
            delete handedOver.exchange(nullptr);
            inUseDuring = GetDirNotificationCounts().Items == 1 && CookieOf(changed) != 0;
            changed->RearmNotification(); // the handle is closed: nothing to arm
        };
        watched->EnableNotification(sink.get());
        handedOver = watched;
        Touch("by_owner/a");
        ASSERT_TRUE(sink->WaitForCalls(1));
        ASSERT_TRUE(WaitForEmptyNotifier());
        EXPECT_TRUE(inUseDuring.load());
        EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
    }
    // The callback's directory drops: the registering one keeps its cookie, which is then quiet
    // for good, and dropping it frees everything.
    {
        auto watched = Folder("by_callback");
        Sink sink(new RecordingSink());
        sink->action = [](i_dir* changed) {
            changed->EnableNotification(nullptr);
            changed->RearmNotification();
        };
        watched->EnableNotification(sink.get());
        Touch("by_callback/a");
        ASSERT_TRUE(sink->WaitForCalls(1));
        watched->RearmNotification();
        watched.reset();
        ASSERT_TRUE(WaitForEmptyNotifier());
        EXPECT_EQ(sink->Calls(), 1u);
        EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
    }
}

TEST_F(DirNotifyTest, EnableNotificationFailures) {
    Sink sink(new RecordingSink());
    m_root->EnableNotification(sink.get());
    EXPECT_EQ(m_root->LastError().GetCode(), FileError::Open);
    EXPECT_EQ(CookieOf(m_root.get()), 0u);

    std::unique_ptr<rio_dir> missing(m_root->OpenDir(W(m_path + "/missing").c_str()));
    ASSERT_TRUE(missing);
    missing->EnableNotification(sink.get());
    const Common::Error e = missing->TakeError();
    EXPECT_EQ(e.GetCode(), FileError::NotFound);
    EXPECT_EQ(e.GetReason().GetNumber("code"), 0x80070002u);
    EXPECT_NE(e.GetWString("path"), nullptr);
    EXPECT_EQ(CookieOf(missing.get()), 0u);

    // Dropping without a registration is a success that changes nothing.
    missing->EnableNotification(nullptr);
    EXPECT_FALSE(missing->HasError());
    EXPECT_EQ(GetDirNotificationCounts().Buckets, 0u);
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
}

// Registering, firing, re-arming and dropping from several threads while callbacks re-arm and
// drop on the workers (run under ThreadSanitizer too, see the top of this file).
TEST_F(DirNotifyTest, StressFromSeveralThreads) {
    auto dir = Folder("d");
    Sink sink(new RecordingSink());
    std::atomic<uint32_t> seen{0};
    sink->action = [&seen](i_dir* changed) {
        const uint32_t n = seen.fetch_add(1);
        if (n % 3 == 0) changed->RearmNotification();
        if (n % 7 == 0) changed->EnableNotification(nullptr);
    };
    constexpr int kThreads = 6;
    constexpr int kRounds = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<EventRegistration> mine;
            for (int round = 0; round < kRounds; ++round) {
                // Keep up to 12 registrations per thread, so that buckets fill and empty.
                mine.push_back(RegisterEvent(dir.get(), sink.get()));
                EXPECT_NE(mine.back().cookie, 0u);
                // Fired only while surely open: a callback that drops closes the handle.
                Fire(mine.back().fd);
                RearmDirNotification(mine[static_cast<size_t>(round * 7 + t) % mine.size()].cookie);
                if (mine.size() > 12 || round % 5 == 0) {
                    Drop(mine.front().cookie);
                    mine.erase(mine.begin());
                }
            }
            // Every thread sees a callback of its own while the others go on.
            Sink last(new RecordingSink());
            const EventRegistration r = RegisterEvent(dir.get(), last.get());
            Fire(r.fd);
            EXPECT_TRUE(last->WaitForCalls(1));
            mine.push_back(r);
            for (const EventRegistration& m : mine) Drop(m.cookie);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(WaitForEmptyNotifier());
    EXPECT_EQ(LeftOpen(), std::vector<std::string>{});
}

} // namespace
