// Loading the configuration once, on its own: who waits for a load that runs, and who does not.
#include "logging/config_load.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/self_trace.h"
#include "logging/simple_backends.h"

namespace {

using Logging::ConfigLoad;

// A load that holds its thread until released, and says when it started.
class HeldLoad {
public:
    void operator()(int32_t mode, const std::string& folder, const std::string& file) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_loads.push_back(std::to_string(mode) + " " + folder + " " + file);
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; });
    }
    void WaitUntilLoading() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return !m_loads.empty(); });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    std::vector<std::string> Loads() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_loads;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_loads;
    bool m_released = false;
};

// Waits up to `limit` for `flag`; answers it.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

// A load of mode 2 that runs on a thread of its own until Finish.
struct RunningLoad {
    ConfigLoad load;
    HeldLoad held;
    std::thread loader;

    RunningLoad() {
        load.Arm(2);
        loader = std::thread([this] { load.Once(std::ref(held)); });
        held.WaitUntilLoading();
    }
    void Finish() {
        held.Release();
        loader.join();
    }
};

TEST(ConfigLoad, LoadsOnceWithItsFilesAndOnlyWhenArmed) {
    ConfigLoad load;
    std::vector<std::string> loads;
    const auto record = [&loads](int32_t mode, const std::string& folder, const std::string& file) {
        loads.push_back(std::to_string(mode) + " " + folder + " " + file);
    };
    load.SetFiles("dir", "name.xml");
    load.Once(record);
    EXPECT_TRUE(loads.empty());
    load.Arm(3);
    load.Once(record);
    load.Once(record);
    EXPECT_EQ(loads, (std::vector<std::string>{"3 dir name.xml"}));
    load.Reset();
    load.Arm(2);
    load.Once(record);
    EXPECT_EQ(loads, (std::vector<std::string>{"3 dir name.xml", "2  "}));
}

TEST(ConfigLoad, AFailedLoadIsNotTriedAgain) {
    ConfigLoad load;
    load.Arm(2);
    int calls = 0;
    const auto failing = [&calls](int32_t, const std::string&, const std::string&) {
        ++calls;
        throw std::runtime_error("no memory");
    };
    EXPECT_THROW(load.Once(failing), std::runtime_error);
    load.Once(failing);
    EXPECT_EQ(calls, 1);
}

TEST(ConfigLoad, TheLoadersOwnCallsGoAhead) {
    ConfigLoad load;
    load.Arm(2);
    int inner = 0;
    load.Once([&](int32_t, const std::string&, const std::string&) {
        load.Once([&inner](int32_t, const std::string&, const std::string&) { ++inner; });
    });
    EXPECT_EQ(inner, 0);
}

// Arming again while a load runs (a library shut down and initialised again meanwhile) is kept
// for the next call, not cleared by the load that ends.
TEST(ConfigLoad, AnArmWhileALoadRunsIsLoadedNext) {
    RunningLoad running;
    ConfigLoad& load = running.load;
    std::atomic<bool> armed{false};
    std::thread armer([&] {
        load.Arm(3);
        armed = true;
    });
    // The arm may wait for the load to end; one that returns at once has been made before it.
    WaitFor(armed, std::chrono::seconds(1));
    running.Finish();
    armer.join();
    std::vector<int32_t> modes;
    const auto record = [&modes](int32_t mode, const std::string&, const std::string&) {
        modes.push_back(mode);
    };
    load.Once(record);
    load.Once(record);
    EXPECT_EQ(modes, (std::vector<int32_t>{3}));
}

// Another thread's call waits for the load; a call made while writing to an output does not (the
// loader may be waiting for that output), and loads nothing itself.
TEST(ConfigLoad, OtherThreadsWaitButNotFromInsideAnOutput) {
    struct Case {
        bool insideOutput;
        bool returnsBeforeTheLoad;
    };
    for (const Case& c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.insideOutput);
        RunningLoad running;
        ConfigLoad& load = running.load;
        std::atomic<bool> returned{false};
        int loadedByOther = 0;
        std::thread other([&] {
            Logging::NullBackend output;
            std::optional<Logging::WritingScope> writing;
            if (c.insideOutput) writing.emplace(&output);
            load.Once([&loadedByOther](int32_t, const std::string&, const std::string&) { ++loadedByOther; });
            returned = true;
        });
        // A call that goes ahead returns while the load runs; one that waits does not return
        // however long the load takes (here, a while).
        if (c.returnsBeforeTheLoad) {
            EXPECT_TRUE(WaitFor(returned, std::chrono::seconds(30)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(returned.load());
        }
        running.Finish();
        other.join();
        EXPECT_EQ(loadedByOther, 0);
        EXPECT_EQ(running.held.Loads().size(), 1u);
    }
}

} // namespace
