// Log-scope channels across forks: a process forks a child every 20-30 ms while four threads log
// numbered records to its channel; every child opens a channel of its own, logs from two threads
// (to its own channel and to the one it inherited) and leaves by exit(0) or by log_shutdown and
// _exit(0). No child may hang, and the parent's files stay exactly as the parent writes them. The
// records go through the manager, as in a program, or to the channels' queues straight (where the
// child closes its channels itself).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/log_api.h"
#include "logging/log_scope_backend.h"
#include "logging/log_writers.h"
#include "logging/manager.h"
#include "logging/txt_writer.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::Exists;
using LoggingTest::GzipText;
using LoggingTest::ReadFile;
using LoggingTest::Zcat;

constexpr int kParentThreads = 4;
constexpr int kChildren = 40;
constexpr int kChildThreads = 2;
constexpr int kChildRecords = 200;  // per child thread, to its own channel
constexpr int kChildInherited = 50; // per child thread, to the channel it inherited
constexpr uint32_t kMaxFiles = 40;

// "P<thread> <number> " padded with dots to 48 bytes with its line end.
std::string ParentRecord(int thread, int number) {
    std::string line = "P" + std::to_string(thread) + " " + std::to_string(number) + " ";
    line.resize(47, '.');
    return line + "\n";
}

std::string ChildRecord(int number) {
    std::string line = "C" + std::to_string(::getpid()) + " " + std::to_string(number) + " ";
    line.resize(47, '-');
    return line + "\n";
}

class LogScopeFork : public LoggingTest::LogScopeFixture {
protected:
    static LogScopeConfig Config(const std::string& folder, const char* prefix, uint32_t compress,
                                 uint32_t maxFiles) {
        LogScopeConfig config;
        config.folder = folder;
        config.prefix = prefix;
        config.compress = compress;
        config.maxSize = 1 << 20;
        config.maxFiles = maxFiles;
        config.flags = OF_NOLF;
        config.level = DEBUG_TRACE;
        return config;
    }

    // What a child does; answers its exit code (0 when everything held). `index` chooses how it
    // leaves. `inherited` is the parent's channel, or null when the records go through the manager.
    int Child(LogScopeBackend* inherited, uint32_t compress, int index, int32_t cookie) {
        const std::string folder = dir_.File("c" + std::to_string(::getpid()));
        if (::mkdir(folder.c_str(), 0700) != 0) return 2;
        std::unique_ptr<LogScopeBackend> own;
        if (inherited != nullptr) {
            own = std::make_unique<LogScopeBackend>(folder, &MakeLogWriter);
            if (own->SetConfig("c", Config(folder, "child", compress, 3)) != 0) return 3;
        } else if (Tune("c", compress, 1 << 20, 3, OF_NOLF, folder) != 0) {
            return 3;
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kChildThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kChildRecords; ++i) {
                    const std::string record = ChildRecord(i);
                    if (inherited == nullptr) {
                        log_write_raw("c", INFORMATION, record.data(), record.size());
                        if (i < kChildInherited)
                            log_write_raw("p", INFORMATION, record.data(), record.size());
                        continue;
                    }
                    own->EnqueueText(record.data(), record.size());
                    if (i < kChildInherited) inherited->EnqueueText(record.data(), record.size());
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        std::string path;
        if (inherited != nullptr) {
            own->Flush();
            inherited->Flush();
            if (own->GetProperty("currentFile", path) != 0) return 4;
        } else {
            log_flush();
            if (Manager().GetProperty("c", "currentFile", path) != 0) return 4;
        }
        // The child's own channel has every record of the child.
        const std::string bytes = ReadFile(path);
        const std::string text = compress == 1 ? GzipText(bytes, true) : bytes;
        size_t lines = 0;
        for (char c : text) lines += c == '\n' ? 1 : 0;
        if (lines != kChildThreads * kChildRecords) return 5;
        if (inherited != nullptr) {
            // The channels close, as at the end of a program.
            own->Stop();
            inherited->Stop();
        }
        if (index % 2 == 0) std::exit(0);
        if (!log_shutdown(cookie)) return 6;
        _exit(0);
    }

    // The parent's log, oldest generation first; every gzip file must read whole.
    std::string ParentLog(uint32_t compress) {
        std::string text;
        for (uint32_t n = kMaxFiles; n-- > 0;) {
            const std::string plain = File("app." + std::to_string(n) + ".log");
            if (Exists(plain + ".gz")) {
                const std::string unpacked = Zcat(plain + ".gz");
                EXPECT_EQ(unpacked.substr(unpacked.size() - 5), "rc=0\n") << plain << ".gz";
                text += unpacked.substr(0, unpacked.size() - 5);
            } else if (Exists(plain)) {
                EXPECT_NE(compress, 1u) << plain;
                text += ReadFile(plain);
            }
        }
        return text;
    }

    void Run(uint32_t compress, bool viaManager) {
        LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS();
        const LoggingTest::Watchdog watchdog("a fork test waited for good");
        const _log_init_config init{"", "/nonexistent", nullptr, false, false, 0, 0, 0};
        const int32_t cookie = Manager().Initialize(&init, nullptr);
        ASSERT_NE(cookie, 0);
        LogScopeBackend parent(dir_.Path(), &MakeLogWriter);
        if (viaManager)
            ASSERT_EQ(Tune("p", compress, 1 << 20, kMaxFiles), 0u);
        else
            ASSERT_EQ(parent.SetConfig("p", Config(dir_.Path(), "app", compress, kMaxFiles)), 0u);

        std::atomic<bool> stop{false};
        std::vector<int> counts(kParentThreads, 0);
        std::vector<std::thread> loggers;
        for (int t = 0; t < kParentThreads; ++t) {
            loggers.emplace_back([&, t] {
                for (int i = 0; !stop.load(); ++i) {
                    const std::string record = ParentRecord(t, i);
                    if (viaManager)
                        log_write_raw("p", INFORMATION, record.data(), record.size());
                    else
                        parent.EnqueueText(record.data(), record.size());
                    counts[static_cast<size_t>(t)] = i + 1;
                    // Full speed in bursts, so that the files stay within their generations.
                    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        std::vector<pid_t> children;
        unsigned seed = 12345 + compress;
        for (int index = 0; index < kChildren; ++index) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rand_r(&seed) % 11));
            std::fflush(stdout);
            std::fflush(stderr);
            const pid_t child = ::fork();
            if (child == 0) _exit(Child(viaManager ? nullptr : &parent, compress, index, cookie));
            ASSERT_NE(child, -1) << errno;
            children.push_back(child);
        }
        stop = true;
        for (std::thread& logger : loggers) logger.join();

        // Every child under a watchdog of its own: one that has not ended within the patience
        // hangs, and is killed.
        for (size_t i = 0; i < children.size(); ++i) {
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + LoggingTest::kPatience / 2;
            pid_t done = 0;
            while ((done = ::waitpid(children[i], &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (done == 0) {
                ::kill(children[i], SIGKILL);
                ::waitpid(children[i], &status, 0);
                ADD_FAILURE() << "child " << i << " hung";
                continue;
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "child " << i << " ended with status " << status;
        }

        if (viaManager)
            ASSERT_EQ(Manager().RemoveChannel("p"), 0u);
        else
            parent.Stop();
        TxtWriter::WaitForCompression();
        const std::string text = ParentLog(compress);
        // Every parent record exactly once and in order; any other line is a whole record of a
        // child (plain logs only: a gzip log of the parent takes nothing from a child).
        std::vector<int> next(kParentThreads, 0);
        size_t childLines = 0, bad = 0;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const std::string line =
                text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
            at = end == std::string::npos ? text.size() : end + 1;
            int thread = -1, number = -1;
            if (line.size() == 48 && std::sscanf(line.c_str(), "P%d %d ", &thread, &number) == 2 &&
                thread >= 0 && thread < kParentThreads && line == ParentRecord(thread, number)) {
                if (number != next[static_cast<size_t>(thread)] && bad++ < 5)
                    ADD_FAILURE() << "thread " << thread << ": record " << number << " where "
                                  << next[static_cast<size_t>(thread)] << " was due";
                next[static_cast<size_t>(thread)] = number + 1;
            } else if (compress != 1 && line.size() == 48 && line[0] == 'C' && line[47] == '\n' &&
                       line.find_first_of(".\n") == 47) {
                ++childLines;
            } else if (bad++ < 5) {
                ADD_FAILURE() << "a line neither of the parent nor of a child: " << line.substr(0, 100);
            }
        }
        for (int t = 0; t < kParentThreads; ++t)
            EXPECT_EQ(next[static_cast<size_t>(t)], counts[static_cast<size_t>(t)]) << "thread " << t;
        EXPECT_GT(counts[0], 0);
        if (compress != 1) {
            EXPECT_GT(childLines, 0u);
        }
        EXPECT_TRUE(Manager().Shutdown(cookie));
    }
};

TEST_F(LogScopeFork, PlainLogOfTheParentStaysWhole) { Run(0, false); }
TEST_F(LogScopeFork, GzipLogOfTheParentStaysWhole) { Run(1, false); }
TEST_F(LogScopeFork, CompressedGenerationsOfTheParentStayWhole) { Run(2, false); }
TEST_F(LogScopeFork, PlainLogOfTheParentStaysWholeThroughTheManager) { Run(0, true); }
TEST_F(LogScopeFork, GzipLogOfTheParentStaysWholeThroughTheManager) { Run(1, true); }
TEST_F(LogScopeFork, CompressedGenerationsOfTheParentStayWholeThroughTheManager) { Run(2, true); }

} // namespace
